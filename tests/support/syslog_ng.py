"""The installed syslog-ng, as the tests that run it need it: where it is, the configuration
version it reads without compatibility mode, and whether it embeds the Python running the tests
(syslog-ng loads the package built for this interpreter)."""

from __future__ import annotations

import functools
import os
import re
import shutil
import subprocess
import sys

import pytest

SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
SYSLOG_NG = shutil.which("syslog-ng", path=SEARCH_PATH)
SYSLOG_NG_CTL = shutil.which("syslog-ng-ctl", path=SEARCH_PATH)


@functools.cache
def _version_text() -> str:
    assert SYSLOG_NG is not None
    return subprocess.run([SYSLOG_NG, "--version"], capture_output=True, text=True, check=True, timeout=30).stdout


def config_version() -> str:
    """The installed syslog-ng's own version as a configuration declares it (3.38, 4.8)."""
    found = re.search(r"^Installer-Version: (\d+\.\d+)", _version_text(), re.M)
    assert found, _version_text()
    return found[1]


def embedded_python() -> str | None:
    """The Python that syslog-ng's python module is built for (3.11, 3.13), None without one."""
    found = re.search(r"mod-python\.cpython-3(\d+)-", _version_text())
    return None if found is None else f"3.{found[1]}"


def require_syslog_ng(*, control: bool = False) -> None:
    """Skips the calling test (fails it on CI) unless syslog-ng, with its python module for this
    interpreter, is installed."""
    missing = SYSLOG_NG is None or (control and SYSLOG_NG_CTL is None)
    reason = "syslog-ng is not installed"
    if not missing:
        running = f"{sys.version_info.major}.{sys.version_info.minor}"
        embedded = embedded_python()
        if embedded != running:
            missing = True
            reason = f"syslog-ng embeds Python {embedded or 'none'}, the tests run on {running}"
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{reason}, and CI needs this test", pytrace=False)
        pytest.skip(reason, allow_module_level=True)
