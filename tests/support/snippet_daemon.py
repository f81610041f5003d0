"""A private syslog-ng that runs the package's own snippet (debian/syslog-ng/orvik-events.conf):
its audit log, local source and events log under a temporary folder, the packaged catalogue and
a local settings directory of the test's."""

from __future__ import annotations

import importlib.resources
import importlib.util
import os
import subprocess
import time
from collections.abc import Callable, Iterable
from pathlib import Path

import pytest

from support.syslog_ng import SEARCH_PATH, SYSLOG_NG, config_version

SNIPPET = Path(__file__).resolve().parents[2] / "debian" / "syslog-ng" / "orvik-events.conf"
CATALOGUE = Path(str(importlib.resources.files("syslog_ng_mod_orvik") / "catalogue"))
WAIT = 60.0

CONFIG = """\
@version: {version}
source s_local {{ file("{work}/local.in" follow-freq(1)); }};
@define orvik-events-options "audit-log('{work}/audit.log') events-log('{work}/events.log') local-source(s_local) {options}"
@include "{snippet}"
"""


def installed_package() -> Path:
    spec = importlib.util.find_spec("syslog_ng_mod_orvik")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


class SnippetDaemon:
    """syslog-ng in the foreground, its own messages on stderr into ``syslog-ng.log``."""

    def __init__(self, work: Path, options: str = "", local_events: str = "") -> None:
        self.work = work
        self.audit_log = work / "audit.log"
        self.events_log = work / "events.log"
        self.log = work / "syslog-ng.log"
        self.process: subprocess.Popen[bytes] | None = None
        pylib = work / "pylib"
        pylib.mkdir()
        (pylib / "syslog_ng_mod_orvik").symlink_to(installed_package(), target_is_directory=True)
        local = work / "local-events"
        local.mkdir()
        if local_events:
            (local / "50-test.toml").write_text(local_events)
        (work / "syslog-ng.conf").write_text(CONFIG.format(
            version=config_version(), work=work, options=options, snippet=SNIPPET))
        (work / "local.in").touch()
        self.audit_log.touch()
        self.env = {
            "PATH": SEARCH_PATH, "LANG": "C.UTF-8", "TZ": "UTC", "PYTHONPATH": str(pylib),
            "PYTHONDONTWRITEBYTECODE": "1", "ORVIK_EVENT_SETTINGS_DIR": str(CATALOGUE),
            "ORVIK_SYSLOG_CONF": "", "ORVIK_LOCAL_SETTINGS_DIR": str(local),
            "ORVIK_STATE_DIR": str(work / "state"), "ORVIK_STATUS_FILE": str(work / "status.json"),
        }

    def start(self) -> None:
        assert SYSLOG_NG is not None
        with self.log.open("ab") as log:
            self.process = subprocess.Popen(
                [SYSLOG_NG, "-F", "-e", "--no-caps", "-f", str(self.work / "syslog-ng.conf"),
                 f"--persist-file={self.work / 'persist'}", f"--pidfile={self.work / 'pid'}",
                 f"--control={self.work / 'ctl'}"],
                env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.wait_for(lambda: "syslog-ng starting up" in self.messages(), "start-up")

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)

    def messages(self) -> str:
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def append(self, records: Iterable[str]) -> None:
        """Appends records to the audit log as auditd does, one write a record."""
        with self.audit_log.open("a", encoding="utf-8") as log:
            for record in records:
                log.write(record + "\n")
                log.flush()

    def rotate(self) -> None:
        """auditd's rotation: the log renamed to audit.log.1, a new one opened."""
        os.replace(self.audit_log, self.work / "audit.log.1")
        self.audit_log.touch()

    def lines(self) -> list[str]:
        text = self.events_log.read_text(encoding="utf-8", errors="surrogateescape") if self.events_log.exists() else ""
        return text.split("\n")[:-1]

    def wait_for(self, done: Callable[[], bool], what: str, wait: float = WAIT) -> None:
        deadline = time.monotonic() + wait
        while not done():
            assert self.process is not None
            if self.process.poll() is not None:
                pytest.fail(f"syslog-ng exited ({self.process.returncode}) waiting for {what}:\n{self.messages()}")
            if time.monotonic() > deadline:
                pytest.fail(f"no {what} within {wait} s:\n{self.messages()}")
            time.sleep(0.05)

    def wait_for_lines(self, count: int, what: str) -> list[str]:
        self.wait_for(lambda: len(self.lines()) >= count, what)
        return self.lines()
