"""How the installed syslog-ng reads lines, asked of it: two probe lines through a short run of it.

syslog-ng 4 gives every message TRANSPORT and MSGFORMAT and keeps a line with a malformed
``<PRI>`` as a message of its own; 3.38 gives neither pair and logs an error in that line's place.
The daemon is asked rather than its version read, so that what ``message_lines`` gives is what the
syslog-ng beside it gives.
"""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

__all__ = ["Reading", "installed_reading"]

_SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
_WAIT = 10.0
_BAD_PRIORITY = "<abc>x"

_CONFIG = """\
@version: current
source s_raw {{ file("{work}/raw.in" flags(no-parse) follow-freq(0.05)); }};
source s_line {{ file("{work}/line.in" follow-freq(0.05)); }};
destination d_probe {{ file("{work}/out" template("${{SOURCE}}\\t${{TRANSPORT}}\\t${{MSG}}\\n")); }};
log {{ source(s_raw); source(s_line); destination(d_probe); }};
"""


@dataclass(frozen=True)
class Reading:
    """What a syslog-ng adds to the lines it reads from a file."""

    transport_fields: bool  # TRANSPORT and MSGFORMAT on every message
    keeps_bad_priority: bool  # a malformed <PRI> line is kept whole as its message, not refused


def _probe(daemon: str, work: Path) -> Reading | None:
    (work / "raw.in").write_text("x\n")
    (work / "line.in").write_text(_BAD_PRIORITY + "\n")
    (work / "probe.conf").write_text(_CONFIG.format(work=work))
    out = work / "out"
    process = subprocess.Popen(
        [daemon, "-F", "--no-caps", "-f", str(work / "probe.conf"), f"--persist-file={work / 'persist'}",
         f"--pidfile={work / 'pid'}", f"--control={work / 'ctl'}"],
        env={"PATH": _SEARCH_PATH, "LANG": "C.UTF-8"}, cwd=work,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + _WAIT
        rows: dict[str, list[str]] = {}
        while len(rows) < 2:
            if process.poll() is not None or time.monotonic() > deadline:
                return None
            time.sleep(0.02)
            text = out.read_text(errors="replace") if out.exists() else ""
            rows = {fields[0]: fields[1:] for line in text.splitlines() if len(fields := line.split("\t")) == 3}
    finally:
        process.terminate()
        try:
            process.wait(timeout=_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    raw, line = rows.get("s_raw"), rows.get("s_line")
    if raw is None or line is None:
        return None
    return Reading(transport_fields=raw[0] != "", keeps_bad_priority=line[1] == _BAD_PRIORITY)


@functools.cache
def installed_reading() -> Reading | None:
    """The installed syslog-ng's reading, asked once a process; None without a syslog-ng that answers."""
    daemon = shutil.which("syslog-ng", path=_SEARCH_PATH)
    if daemon is None:
        return None
    try:
        with tempfile.TemporaryDirectory(prefix="orvik-probe.") as folder:
            return _probe(daemon, Path(folder))
    except OSError:
        return None
