"""The daemon's thread states: syslog-ng gives each python() call from a worker thread a fresh
thread state, and the orvik parser's first parse on a thread keeps that thread's state for the
thread's life, so that later calls there (its own and other parsers') find it in place."""

from __future__ import annotations

import shutil
import time
from pathlib import Path

import pytest

from support.syslog_ng import config_version
from test_e2e_syslog_ng import HERE, Daemon

LINES = 40

CONFIG = """\
@version: {version}
options {{ stats-freq(0); keep-hostname(yes); }};
source s_syslog {{ file("{work}/syslog.in" follow-freq(0.1)); }};
parser p_orvik_syslog {{
    python(class("syslog_ng_mod_orvik.parser.OrvikEventParser")
           options("message-type" "syslog" "group-field" "PROGRAM"));
}};
parser p_probe {{ python(class("thread_probe.ThreadProbe") options("out" "{work}/counts")); }};
log {{ source(s_syslog); {parsers} }};
"""


def counts_after(tmp_path: Path, parsers: str) -> list[int]:
    daemon = Daemon(tmp_path)
    shutil.copy(HERE / "thread_probe.py", daemon.work / "pylib" / "thread_probe.py")
    (daemon.work / "syslog-ng.conf").write_text(
        CONFIG.format(version=config_version(), work=daemon.work, parsers=parsers))
    counts = daemon.work / "counts"
    try:
        daemon.start()
        with (daemon.work / "syslog.in").open("a") as f:
            # One at a time, so that each goes through its own worker job.
            for n in range(LINES):
                f.write(f"<38>Nov 14 22:13:{n % 60:02d} web1 sshd[{n}]: Failed password for root\n")
                f.flush()
                time.sleep(0.01)
        daemon.wait_for(lambda: counts.exists() and len(counts.read_text().split()) >= LINES, f"{LINES} counts")
    finally:
        daemon.stop()
    return [int(word) for word in counts.read_text().split()]


@pytest.mark.parametrize("orvik_first", [False, True], ids=["probe-alone", "after-orvik"])
def test_the_orvik_parser_keeps_each_worker_threads_state(tmp_path: Path, orvik_first: bool) -> None:
    parsers = "parser(p_orvik_syslog); parser(p_probe);" if orvik_first else "parser(p_probe);"
    counts = counts_after(tmp_path, parsers)
    if orvik_first:
        # Calls on a thread after its first one find the state the orvik parser kept.
        assert max(counts) > 1, counts
    else:
        assert set(counts) == {1}, counts
