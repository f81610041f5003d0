"""``orvik-events scan`` beside the daemon, on the same generated files: lines per second.

The files are parser_bench's two mixes repeated to a size (about 150 MB; 3 MB with --quick): the
syslog mix with each line's <PRI>, which syslog-ng reads through stdin() (a pipe: it stops at the
end of its input) with the package's parser; and the audit mix as auditd writes it in RAW format,
in whole events, which syslog-ng reads with the package's own configuration, joining each event's
records as scan does.  scan reads the files itself.  Both are timed on the wall clock, start-up
left out, and must tag the same number of messages.  ``run(quick)`` returns the figures; ``python -m bench.scan_bench
[--quick]`` prints them.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

from bench.parser_bench import PARSERS, SEARCH_PATH, _installed_package, audit_lines, syslog_lines

TARGET_OVER_DAEMON = 3.0  # scan's lines per second over the daemon's
FULL_BYTES = 150_000_000
QUICK_BYTES = 3_000_000
STALLED = 30.0  # seconds without a line more in the daemon's events log: it has stopped tagging

CONFIG = """\
@version: 3.38
options {{ stats-freq(0); keep-hostname(yes); }};
source s {{ stdin(); }};
parser p {{ {parser}; }};
destination d {{ file("{run}/out.log" template("${{.orvik.event}}\\n")); }};
log {{ source(s); parser(p); destination(d); }};
"""


def write_input(path: Path, size: int) -> tuple[int, int]:
    """The syslog mix repeated until the file holds ``size`` bytes: (lines, tagged in the whole blocks)."""
    lines, tagged = syslog_lines(30_000)
    block = "".join(line + "\n" for line in lines).encode()
    # Whole blocks, and then whole lines up to the size.
    count = total = 0
    with path.open("wb") as out:
        while total + len(block) <= size:
            out.write(block)
            total += len(block)
            count += 1
        rest = 0
        for line in lines:
            data = line.encode() + b"\n"
            if total + len(data) > size:
                break
            out.write(data)
            total += len(data)
            rest += 1
    return count * len(lines) + rest, count * tagged


def _env(work: Path) -> dict[str, str]:
    return {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(work / "pylib"),
            "PYTHONDONTWRITEBYTECODE": "1", "ORVIK_EVENT_SETTINGS_DIR": str(work / "settings"),
            "ORVIK_SYSLOG_CONF": "", "ORVIK_LOCAL_SETTINGS_DIR": "",
            "ORVIK_STATE_DIR": str(work / "state"), "ORVIK_STATUS_FILE": str(work / "status.json")}


def daemon_seconds(work: Path, data: Path, syslog_ng: str) -> tuple[float, int]:
    """Wall seconds of syslog-ng reading ``data`` through stdin() until it stops, and the
    messages it tagged."""
    run = work / f"daemon-{data.stem}"
    if run.exists():
        shutil.rmtree(run)
    run.mkdir()
    (run / "syslog-ng.conf").write_text(CONFIG.format(run=run, parser=PARSERS["syslog"]))
    with data.open("rb") as source:
        start = time.perf_counter()
        # A pipe, not the file: syslog-ng stops at the end of a pipe's input.
        feeder = subprocess.Popen(["cat"], stdin=source, stdout=subprocess.PIPE)
        assert feeder.stdout is not None
        daemon = subprocess.run(
            [syslog_ng, "-F", "--no-caps", "-f", str(run / "syslog-ng.conf"),
             f"--persist-file={run / 'persist'}", f"--pidfile={run / 'pid'}", f"--control={run / 'ctl'}"],
            env=_env(work), stdin=feeder.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=3600)
        feeder.stdout.close()
        feeder.wait()
        seconds = time.perf_counter() - start
    if daemon.returncode != 0:
        raise RuntimeError(f"syslog-ng failed: {daemon.stderr.decode(errors='replace')[-500:]}")
    out = run / "out.log"
    tagged = sum(1 for line in out.open("rb") if line.strip()) if out.exists() else 0
    shutil.rmtree(run)
    return seconds, tagged


SNIPPET = Path(__file__).resolve().parents[1] / "debian" / "syslog-ng" / "orvik-events.conf"
SNIPPET_CONFIG = """\
@version: 3.38
options {{ stats-freq(0); keep-hostname(yes); }};
source s_none {{ file("{run}/local.in"); }};
@define orvik-events-options "audit-log('{data}') events-log('{run}/events.log') local-source(s_none)"
@include "{snippet}"
"""


def write_events(path: Path, size: int) -> int:
    """The audit mix in whole events (each ends on its PROCTITLE record, so that the daemon's
    join ends it without its timeout), about ``size`` bytes: the records written."""
    lines, _ = audit_lines(30_000)
    ends = [n for n, line in enumerate(lines, 1) if line.startswith("type=PROCTITLE")]
    lines = lines[:ends[-1]]
    block = "".join(line + "\n" for line in lines).encode()
    count = max(1, size // len(block))
    with path.open("wb") as out:
        for _ in range(count):
            out.write(block)
    return count * len(lines)


def daemon_join_seconds(work: Path, data: Path, syslog_ng: str, tagged: int) -> tuple[float, float]:
    """Wall seconds of syslog-ng with the package's configuration, audit join and all, from the
    start until the events log holds ``tagged`` lines, and its start-up (until the parsers have
    read the catalogue)."""
    run = work / "daemon-audit-join"
    if run.exists():
        shutil.rmtree(run)
    run.mkdir()
    (run / "local.in").touch()
    (run / "syslog-ng.conf").write_text(SNIPPET_CONFIG.format(run=run, data=data, snippet=SNIPPET))
    env = {**_env(work), "ORVIK_STATUS_FILE": str(run / "status.json")}
    events = run / "events.log"
    start = time.perf_counter()
    daemon = subprocess.Popen(
        [syslog_ng, "-F", "--no-caps", "-f", str(run / "syslog-ng.conf"), f"--persist-file={run / 'persist'}",
         f"--pidfile={run / 'pid'}", f"--control={run / 'ctl'}"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    started = None
    seen = 0
    try:
        while not events.exists() or started is None:
            if started is None and (run / "status.json").exists():
                started = time.perf_counter() - start
            if daemon.poll() is not None or time.perf_counter() - start > 3600:
                raise RuntimeError(f"syslog-ng (audit join) failed: {daemon.communicate()[1].decode(errors='replace')[-500:]}")
            time.sleep(0.01)
        with events.open("rb") as log:
            grew = time.perf_counter()
            while seen < tagged:
                chunk = log.read(1 << 20)
                if chunk:
                    seen += chunk.count(b"\n")
                    grew = time.perf_counter()
                    continue
                if daemon.poll() is not None or time.perf_counter() - grew > STALLED:
                    raise RuntimeError(f"syslog-ng (audit join) tagged {seen} messages, scan {tagged}")
                time.sleep(0.01)
            seconds = time.perf_counter() - start
            time.sleep(STALLED / 10)
            seen += log.read().count(b"\n")
        if seen != tagged:
            raise RuntimeError(f"syslog-ng (audit join) tagged {seen} messages, scan {tagged}")
    finally:
        daemon.terminate()
        daemon.wait(timeout=60)
    shutil.rmtree(run)
    return seconds, started


def scan_seconds(work: Path, data: Path) -> tuple[float, int]:
    """Wall seconds of ``orvik-events scan`` on ``data``, and the messages it tagged."""
    command = [sys.executable, "-m", "syslog_ng_mod_orvik", "scan", "--json", "--settings-dir",
               str(work / "settings"), "--user-config", "", str(data)]
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, timeout=3600, env={**os.environ, "ORVIK_LOCAL_SETTINGS_DIR": ""})
    seconds = time.perf_counter() - start
    if result.returncode not in (0, 1):
        raise RuntimeError(f"scan failed: {result.stderr.decode(errors='replace')[-500:]}")
    summary = json.loads(result.stdout)
    return seconds, sum(t["messages"] for t in summary["tagged"].values())


def run(quick: bool) -> dict[str, Any]:
    syslog_ng = shutil.which("syslog-ng", path=SEARCH_PATH)
    size = QUICK_BYTES if quick else FULL_BYTES
    rounds = 1 if quick else 3
    result: dict[str, Any] = {"bytes": size, "rounds": rounds, "target-over-daemon": TARGET_OVER_DAEMON}
    with tempfile.TemporaryDirectory(prefix="orvik-scan-bench-") as tmp:
        work = Path(tmp)
        (work / "pylib").mkdir()
        (work / "pylib" / "syslog_ng_mod_orvik").symlink_to(_installed_package(), target_is_directory=True)
        shutil.copytree(_installed_package() / "catalogue", work / "settings")
        # Audit records are measured joined, on both sides (_join_figures).
        data, empty = work / "syslog.log", work / "empty-syslog.log"
        lines, _ = write_input(data, size)
        empty.write_text("")
        scan_runs = [scan_seconds(work, data) for _ in range(rounds)]
        scan_start = min(scan_seconds(work, empty)[0] for _ in range(3))
        figures: dict[str, Any] = {"lines": lines, "file-bytes": data.stat().st_size}
        scan_time = max(statistics.median(s for s, _ in scan_runs) - scan_start, 1e-9)
        figures["scan"] = {"seconds": scan_time, "start-up-seconds": scan_start, "tagged": scan_runs[0][1],
                           "lines-per-second": lines / scan_time}
        if syslog_ng is None:
            figures["daemon"] = {"skipped": "syslog-ng is not installed"}
        else:
            daemon_runs = [daemon_seconds(work, data, syslog_ng) for _ in range(rounds)]
            daemon_start = min(daemon_seconds(work, empty, syslog_ng)[0] for _ in range(3))
            daemon_time = max(statistics.median(s for s, _ in daemon_runs) - daemon_start, 1e-9)
            figures["daemon"] = {"seconds": daemon_time, "start-up-seconds": daemon_start,
                                 "tagged": daemon_runs[0][1], "lines-per-second": lines / daemon_time}
            if daemon_runs[0][1] != scan_runs[0][1]:
                raise RuntimeError(f"on the syslog file scan tagged {scan_runs[0][1]} messages, the daemon "
                                   f"{daemon_runs[0][1]}")
            figures["scan-over-daemon"] = figures["scan"]["lines-per-second"] / figures["daemon"]["lines-per-second"]
            figures["within-target"] = figures["scan-over-daemon"] >= TARGET_OVER_DAEMON
        result["syslog"] = figures
        data.unlink()
        result["audit-join"] = _join_figures(work, size, rounds, syslog_ng)
    return result


def _join_figures(work: Path, size: int, rounds: int, syslog_ng: str | None) -> dict[str, Any]:
    """Scan and the daemon on whole audit events, each joining them into one message."""
    data = work / "audit-join.log"
    lines = write_events(data, size)
    empty = work / "empty-audit.log"
    empty.write_text("")
    scan_runs = [scan_seconds(work, data) for _ in range(rounds)]
    scan_start = min(scan_seconds(work, empty)[0] for _ in range(3))
    scan_time = max(statistics.median(s for s, _ in scan_runs) - scan_start, 1e-9)
    tagged = scan_runs[0][1]
    figures: dict[str, Any] = {"lines": lines, "file-bytes": data.stat().st_size,
                               "scan": {"seconds": scan_time, "start-up-seconds": scan_start, "tagged": tagged,
                                        "lines-per-second": lines / scan_time}}
    if syslog_ng is None:
        figures["daemon"] = {"skipped": "syslog-ng is not installed"}
    else:
        # The daemon never stops reading a file: it is timed until its events log holds every
        # message scan tagged, so a message more or less shows as a time-out or a count.
        daemon_runs = [daemon_join_seconds(work, data, syslog_ng, tagged) for _ in range(rounds)]
        daemon_start = min(start for _, start in daemon_runs)
        daemon_time = max(statistics.median(s for s, _ in daemon_runs) - daemon_start, 1e-9)
        figures["daemon"] = {"seconds": daemon_time, "start-up-seconds": daemon_start, "tagged": tagged,
                             "lines-per-second": lines / daemon_time}
        figures["scan-over-daemon"] = figures["scan"]["lines-per-second"] / figures["daemon"]["lines-per-second"]
        figures["within-target"] = figures["scan-over-daemon"] >= TARGET_OVER_DAEMON
    data.unlink()
    return figures


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--quick", action="store_true")
    print(json.dumps(run(arguments.parse_args().quick), indent=2))
