"""Figures of the syslog-ng parser: ``parse`` calls per second on a message stand-in, and the real
daemon's time for a file of syslog lines through no parser, a do-nothing python() parser and ours.

``run(quick)`` returns a dict of figures; ``python -m bench.parser_bench [--quick]`` prints it.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time
import timeit
from pathlib import Path
from typing import Any

from syslog_ng_mod_orvik.parser import OrvikEventParser, compile_groups

SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
TARGET = 1.10  # our parser's daemon time may be at most 10% above the do-nothing parser's


class Message:
    """A prepared message: bytes values, b"" for a missing field, as syslog-ng gives them."""

    __slots__ = ("fields", "pri")

    def __init__(self, fields: dict[bytes, bytes]) -> None:
        self.fields = fields
        self.pri = 38

    def __getitem__(self, key: bytes) -> bytes:
        return self.fields.get(key, b"")

    def __setitem__(self, key: bytes, value: bytes) -> None:
        self.fields[key] = value

    def set_pri(self, pri: int) -> None:
        self.pri = pri


def _audit_groups() -> dict[str, list[dict[str, Any]]]:
    """Processed settings shaped like the packaged audit events."""
    write_flags = ["1", "2", "41", "42", "201", "241", "441", "c1", "c2", "80241", "800c2"]
    return {
        "etc-write": [{
            "event-id": "etc-write",
            "filter-values": {".auditd.key": ["etc-write"], ".auditd.syscall": ["257"],
                              ".auditd.success": ["yes"], ".auditd.a2": write_flags},
            "exclude-values": {".auditd.exe": ["/usr/bin/dpkg", "/usr/sbin/ldconfig"]},
            "filter-regular-expressions": {".auditd.auid": re.compile(r"^(?!4294967295$)\d+$")},
            "message-syslog-facility": 10, "message-syslog-priority": 4,
        }],
        "exec": [
            {"event-id": "exec-tmp", "filter-values": {".auditd.syscall": ["59"]},
             "filter-regular-expressions": {".auditd.exe": re.compile("^/tmp/")},
             "message-syslog-facility": None, "message-syslog-priority": 2},
            {"event-id": "exec-root", "filter-values": {".auditd.syscall": ["59"], ".auditd.euid": ["0"]},
             "message-syslog-facility": 4, "message-syslog-priority": 5},
        ],
    }


def _record(**fields: str) -> dict[bytes, bytes]:
    base = {"syscall": "257", "success": "yes", "a2": "241", "auid": "1000", "euid": "0",
            "exe": "/usr/bin/vim.basic", "key": "etc-write"}
    base.update(fields)
    return {f".auditd.{k}".encode(): v.encode() for k, v in base.items()}


def parse_rates(quick: bool) -> dict[str, float]:
    """Messages per second through ``parse``, best of several repeats."""
    parser = OrvikEventParser()
    parser.use(compile_groups(_audit_groups(), ".orvik."), ".auditd.key")
    cases = {
        "matched": _record(),
        "matched-second-event": _record(syscall="59", exe="/usr/bin/id", key="exec"),
        "unmatched-in-group": _record(a2="0"),
        "unmatched-other-group": _record(key="home-write"),
    }
    number = 20_000 if quick else 200_000
    rates: dict[str, float] = {}
    for name, fields in cases.items():
        # A fresh message per call would time the stand-in; tags written twice cost the same.
        msg = Message(dict(fields))
        parse = parser.parse
        best = min(timeit.repeat(lambda: parse(msg), number=number, repeat=3 if quick else 7))
        rates[name] = number / best
    return rates


# --------------------------------------------------------------------------- the real daemon

SETTINGS = """\
[sshd-failed-password]
enabled = true
message-type = "syslog"
message-group-values = "sshd"
message-syslog-facility = "authpriv"
message-syslog-priority = "warning"
filter-values = { FACILITY = ["auth", "authpriv"] }
filter-regular-expressions = { MESSAGE = '^Failed password for (invalid user )?\\S+ from \\S+ port \\d+' }

[sudo-auth-failure]
enabled = true
message-type = "syslog"
message-group-values = "sudo"
message-syslog-priority = "alert"
filter-regular-expressions = { MESSAGE = 'pam_unix\\(sudo:auth\\): authentication failure' }
"""

LINES = [
    "<38>Nov 14 22:13:20 web1 sshd[{n}]: Failed password for invalid user admin from 192.0.2.10 port {p} ssh2",
    "<38>Nov 14 22:13:30 web1 sshd[{n}]: Accepted publickey for alice from 192.0.2.20 port {p} ssh2",
    "<85>Nov 14 22:14:02 web1 sudo: pam_unix(sudo:auth): authentication failure; logname=alice uid=1000 "
    "euid=0 tty=/dev/pts/0 ruser=alice rhost=  user=alice",
    "<78>Nov 14 22:17:01 web1 CRON[{n}]: (root) CMD (cd / && run-parts --report /etc/cron.hourly)",
]

PARSERS = {
    "no-parser": "",
    "do-nothing": 'parser p { python(class("bench_nothing.Nothing")); };',
    "orvik": 'parser p { python(class("syslog_ng_mod_orvik.parser.OrvikEventParser") '
             'options("message-type" "syslog" "group-field" "PROGRAM")); };',
}

CONFIG = """\
@version: 3.38
options {{ stats-freq(0); keep-hostname(yes); }};
source s {{ file("{work}/in.log" follow-freq(1)); }};
{parser}
destination d {{ file("{work}/out.log" template("$PROGRAM ${{.orvik.event}} $FACILITY_NUM $LEVEL_NUM\\n")); }};
log {{ source(s); {use} destination(d); }};
"""

NOTHING = """\
class Nothing:
    def init(self, options):
        return True

    def deinit(self):
        pass

    def parse(self, msg):
        return True
"""


def _installed_package() -> Path:
    spec = importlib.util.find_spec("syslog_ng_mod_orvik")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


def _cpu_seconds(pid: int) -> float:
    """User and system time of a running process so far (Linux)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _daemon_seconds(work: Path, mode: str, count: int, syslog_ng: str, round_index: int) -> tuple[float, float]:
    """Wall and CPU seconds from the daemon's start until all ``count`` lines are in the output file.

    The CPU time is the steadier figure on a shared machine; both include the start-up."""
    run = work / f"{mode}-{round_index}"
    run.mkdir()
    use = "parser(p);" if PARSERS[mode] else ""
    (run / "syslog-ng.conf").write_text(CONFIG.format(work=run, parser=PARSERS[mode], use=use))
    shutil.copy(work / "in.log", run / "in.log")
    env = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(work / "pylib"),
           "PYTHONDONTWRITEBYTECODE": "1", "ORVIK_EVENT_SETTINGS_DIR": str(work / "settings"),
           "ORVIK_SYSLOG_CONF": "", "ORVIK_LOCAL_SETTINGS_DIR": ""}
    out = run / "out.log"
    begin = time.perf_counter()
    process = subprocess.Popen(
        [syslog_ng, "-F", "-e", "--no-caps", "-f", str(run / "syslog-ng.conf"),
         f"--persist-file={run / 'persist'}", f"--pidfile={run / 'pid'}", f"--control={run / 'ctl'}"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        deadline = begin + 300
        lines = 0
        while not out.exists():
            if process.poll() is not None or time.perf_counter() > deadline:
                raise RuntimeError(f"syslog-ng ({mode}) wrote no output")
            time.sleep(0.01)
        with out.open("rb") as f:
            # Only the new bytes are read, so the watching costs the daemon little.
            while lines < count:
                if process.poll() is not None or time.perf_counter() > deadline:
                    raise RuntimeError(f"syslog-ng ({mode}) stopped or stalled after {lines} of {count} lines")
                time.sleep(0.02)
                lines += f.read().count(b"\n")
        seconds = time.perf_counter() - begin
        cpu = _cpu_seconds(process.pid)
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)
    if mode == "orvik":
        tagged = out.read_bytes().count(b" sshd-failed-password ")
        if tagged != (count + len(LINES) - 1) // len(LINES):
            raise RuntimeError(f"the orvik run tagged {tagged} sshd lines")
    return seconds, cpu


def daemon_times(quick: bool) -> dict[str, Any]:
    syslog_ng = shutil.which("syslog-ng", path=SEARCH_PATH)
    if syslog_ng is None:
        return {"skipped": "syslog-ng is not installed"}
    count = 20_000 if quick else 200_000
    rounds = 1 if quick else 3
    with tempfile.TemporaryDirectory(prefix="orvik-parser-bench-") as tmp:
        work = Path(tmp)
        (work / "pylib").mkdir()
        (work / "pylib" / "syslog_ng_mod_orvik").symlink_to(_installed_package(), target_is_directory=True)
        (work / "pylib" / "bench_nothing.py").write_text(NOTHING)
        (work / "settings").mkdir()
        (work / "settings" / "10-bench.toml").write_text(SETTINGS)
        with (work / "in.log").open("w") as f:
            for n in range(count):
                f.write(LINES[n % len(LINES)].format(n=1000 + n % 30000, p=40000 + n % 20000) + "\n")
        wall: dict[str, list[float]] = {mode: [] for mode in PARSERS}
        cpu: dict[str, list[float]] = {mode: [] for mode in PARSERS}
        modes = list(PARSERS)
        for round_index in range(rounds):
            # Who goes first changes every round.
            for mode in modes[round_index % len(modes):] + modes[: round_index % len(modes)]:
                seconds, cpu_seconds = _daemon_seconds(work, mode, count, syslog_ng, round_index)
                wall[mode].append(seconds)
                cpu[mode].append(cpu_seconds)
                shutil.rmtree(work / f"{mode}-{round_index}")
    wall_median = {mode: statistics.median(values) for mode, values in wall.items()}
    cpu_median = {mode: statistics.median(values) for mode, values in cpu.items()}
    ratio = cpu_median["orvik"] / cpu_median["do-nothing"]
    return {
        "lines": count,
        "rounds": rounds,
        "wall-seconds": wall_median,
        "cpu-seconds": cpu_median,
        "lines-per-wall-second": {mode: count / s for mode, s in wall_median.items()},
        "orvik-over-do-nothing-cpu": ratio,
        "orvik-over-do-nothing-wall": wall_median["orvik"] / wall_median["do-nothing"],
        "target": TARGET,
        "within-target": ratio <= TARGET,
    }


def run(quick: bool) -> dict[str, Any]:
    return {"parse-messages-per-second": parse_rates(quick), "daemon": daemon_times(quick)}


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--quick", action="store_true")
    print(json.dumps(run(arguments.parse_args().quick), indent=2))
