"""A catastrophic expression in the catalogue and 50 kB lines that trip it: the real syslog-ng
keeps tagging the lines behind them, logs the bound once, and still stops on SIGTERM."""

from __future__ import annotations

import subprocess
from collections.abc import Iterator
from pathlib import Path

import pytest

from test_e2e_syslog_ng import WAIT, Daemon, lines_with

STEP_LIMIT = 20_000  # small, so that each refused search is quick

STALL_EVENT = """\
[stall-regex]
enabled = true
message-type = "syslog"
message-group-values = "stall"
filter-regular-expressions = { MESSAGE = '^(a+)+(?:bc|cb){300}$' }
"""

LONG = "a" * 50_000 + "!"
BOUND_WORDS = "the expression found no answer within"


@pytest.fixture
def daemon(tmp_path: Path) -> Iterator[Daemon]:
    instance = Daemon(tmp_path, to_stderr=False)
    (instance.settings / "20-stall.toml").write_text(STALL_EVENT)
    config = tmp_path / "syslog-ng.conf"
    syslog_options = '"message-type" "syslog" "group-field" "PROGRAM"'
    text = config.read_text()
    assert syslog_options in text
    config.write_text(text.replace(syslog_options, f'{syslog_options} "regex-step-limit" "{STEP_LIMIT}"'))
    try:
        yield instance
    finally:
        instance.stop()


def test_long_lines_on_a_catastrophic_expression_stall_nothing(daemon: Daemon) -> None:
    daemon.start()
    lines = [
        f"<38>Nov 14 22:13:01 web1 stall[10]: {LONG}",
        f"<38>Nov 14 22:13:02 web1 stall[11]: {LONG}",  # a second one: the bound is logged once, not per message
        "<38>Nov 14 22:13:03 web1 sshd[12]: Failed password for root from 192.0.2.7 port 4022 ssh2",
    ]
    with (daemon.work / "syslog.in").open("a") as f:
        f.writelines(line + "\n" for line in lines)
    daemon.wait_for(lambda: len(daemon.records(1)) >= len(lines), "the lines behind the long ones")
    found = dict(daemon.records(1))
    assert found["stall@Nov 14 22:13:01"][0] is None
    assert found["stall@Nov 14 22:13:02"][0] is None
    assert found["sshd@Nov 14 22:13:03"][0] == "sshd-failed-password"
    daemon.wait_for(lambda: BOUND_WORDS in daemon.messages(), "the bound's log line")

    assert daemon.process is not None
    daemon.process.terminate()
    try:
        daemon.process.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"syslog-ng did not stop on SIGTERM within {WAIT} s:\n{daemon.messages()}")
    assert daemon.process.returncode is not None

    (line,) = lines_with(daemon.internal.read_text(errors="replace"), BOUND_WORDS)
    assert f"event 'stall-regex', key 'MESSAGE': {BOUND_WORDS} {STEP_LIMIT} steps" in line, line
