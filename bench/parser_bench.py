"""Figures of the syslog-ng parser, on the packaged catalogue and two mixes of lines:

- syslog: lines of an internet-facing host, about 10% tagged, a third of the rest in a catalogue
  group (sshd, sudo, kernel) but untagged, the others from programs the catalogue does not name;
- audit: raw auditd records through linux-audit-parser, SYSCALL records of which a third are
  tagged, each with its keyless CWD/PATH/PROCTITLE (and EXECVE) companions.

``parse`` per message outside the daemon (a dict subclass as the message: its field reads are C),
and the real daemon's CPU seconds, start-up left out, with no parser, a do-nothing python()
parser and ours, the three interleaved in every round. ``run(quick)`` returns a dict of figures;
``python -m bench.parser_bench [--quick]`` prints it.
"""

from __future__ import annotations

import argparse
import functools
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import timeit
from collections.abc import Callable
from pathlib import Path
from typing import Any

SEARCH_PATH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
TARGET_OVER_NO_PARSER = 1.15  # our daemon's CPU time over the daemon's with no parser at all
TARGET_PARSE_SECONDS = 0.3e-6  # parse per message outside the daemon, on the syslog mix
MODES = ("no-parser", "do-nothing", "orvik")

# --------------------------------------------------------------------------- the two mixes

FACILITY_NAMES = {0: "kern", 1: "user", 2: "mail", 3: "daemon", 4: "auth", 5: "syslog", 9: "cron", 10: "authpriv",
                  16: "local0"}

# (priority, program, message, tagged). 30 lines: 3 tagged, 10 in a group but untagged, 17 others.
SYSLOG_LINES: list[tuple[int, str, str, bool]] = [
    (38, "sshd[{n}]", "Failed password for invalid user admin from 192.0.2.{h} port {p} ssh2", True),
    (86, "sudo", "pam_unix(sudo:auth): authentication failure; logname=alice uid=1000 euid=0 tty=/dev/pts/0 "
                 "ruser=alice rhost=  user=alice", True),
    (3, "kernel", "a.out[{n}]: segfault at 0 ip 000055d5c3a0e2a0 sp 00007ffd8b2a3c40 error 4 in a.out[55d5c3a0e000+1000]",
     True),
    (38, "sshd[{n}]", "Accepted publickey for alice from 192.0.2.{h} port {p} ssh2: ED25519 SHA256:Qm9vZg", False),
    (38, "sshd[{n}]", "Connection closed by 198.51.100.{h} port {p} [preauth]", False),
    (86, "sshd[{n}]", "pam_unix(sshd:session): session opened for user alice(uid=1000) by (uid=0)", False),
    (38, "sshd[{n}]", "Disconnected from user alice 192.0.2.{h} port {p}", False),
    (38, "sshd[{n}]", "Received disconnect from 203.0.113.{h} port {p}:11: Bye Bye [preauth]", False),
    (85, "sudo", "   alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/bin/apt update", False),
    (86, "sudo", "pam_unix(sudo:session): session opened for user root(uid=0) by alice(uid=1000)", False),
    (4, "kernel", "[UFW BLOCK] IN=eth0 OUT= MAC=52:54:00:12:34:56 SRC=203.0.113.{h} DST=192.0.2.1 LEN=60 PROTO=TCP "
                  "SPT={p} DPT=23", False),
    (4, "kernel", "[UFW BLOCK] IN=eth0 OUT= MAC=52:54:00:12:34:56 SRC=198.51.100.{h} DST=192.0.2.1 LEN=40 PROTO=TCP "
                  "SPT={p} DPT=3389", False),
    (6, "kernel", "eth0: renamed from veth{n}", False),
    (78, "CRON[{n}]", "(root) CMD (cd / && run-parts --report /etc/cron.hourly)", False),
    (86, "CRON[{n}]", "pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)", False),
    (30, "systemd[1]", "Started Session {n} of user alice.", False),
    (30, "systemd[1]", "Starting Daily apt download activities...", False),
    (30, "systemd[1]", "logrotate.service: Succeeded.", False),
    (190, "nginx[{n}]", "192.0.2.{h} - - [14/Nov/2023:22:13:20 +0000] \"GET /index.html HTTP/1.1\" 200 612", False),
    (190, "nginx[{n}]", "203.0.113.{h} - - [14/Nov/2023:22:13:21 +0000] \"GET /wp-login.php HTTP/1.1\" 404 153",
     False),
    (187, "nginx[{n}]", "*{n} open() \"/var/www/html/.env\" failed (2: No such file or directory)", False),
    (22, "postfix/smtpd[{n}]", "connect from unknown[203.0.113.{h}]", False),
    (22, "postfix/smtpd[{n}]", "disconnect from unknown[203.0.113.{h}] ehlo=1 auth=0/1 commands=1/2", False),
    (22, "postfix/qmgr[{n}]", "4F2A81C0: removed", False),
    (30, "dhclient[{n}]", "DHCPREQUEST for 192.0.2.1 on eth0 to 192.0.2.254 port 67", False),
    (30, "chronyd[{n}]", "Selected source 192.0.2.123 (2.debian.pool.ntp.org)", False),
    (30, "dockerd[{n}]", "time=\"2023-11-14T22:13:20Z\" level=info msg=\"ignoring event\" module=libcontainerd", False),
    (30, "containerd[{n}]", "shim disconnected id={n} namespace=moby", False),
    (46, "rsyslogd", "-- MARK --", False),
    (30, "systemd-logind[{n}]", "New session {n} of user alice.", False),
]

_AUDIT_SYSCALL = ("type=SYSCALL msg=audit(1700000000.{ms:03d}:{s}): arch=c000003e syscall={nr} success={success} exit={exit} "
                  "a0=ffffff9c a1=55d5c3a0e2a0 a2={a2} a3=1b6 items=2 ppid=1201 pid={n} auid={auid} uid=0 gid=0 "
                  "euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm=\"{comm}\" exe=\"{exe}\" "
                  "subj=unconfined key={key}")
_AUDIT_COMPANIONS = [
    "type=CWD msg=audit(1700000000.{ms:03d}:{s}): cwd=\"/root\"",
    "type=PATH msg=audit(1700000000.{ms:03d}:{s}): item=0 name=\"/etc/\" inode=131073 dev=08:01 mode=040755 ouid=0 "
    "ogid=0 rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0",
    "type=PATH msg=audit(1700000000.{ms:03d}:{s}): item=1 name=\"/etc/hosts\" inode=131650 dev=08:01 mode=0100644 "
    "ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0",
    "type=PROCTITLE msg=audit(1700000000.{ms:03d}:{s}): proctitle=7669002F6574632F686F737473",
]
_EXECVE = "type=EXECVE msg=audit(1700000000.{ms:03d}:{s}): argc=2 a0=\"{exe}\" a1=\"-l\""
# (syscall, a2, auid, comm, exe, key, tagged): a third of the SYSCALL records are tagged.
AUDIT_KINDS: list[tuple[int, str, str, str, str, str, str, bool]] = [
    (257, "241", "1000", "vi", "/usr/bin/vim.basic", "\"etc-write\"", "3", True),
    (257, "241", "4294967295", "dpkg", "/usr/bin/dpkg", "\"etc-write\"", "3", False),
    (59, "0", "1000", "ls", "/usr/bin/ls", "(null)", "0", False),
    (59, "0", "1000", "x", "/tmp/x", "\"exec-tmp\"", "0", True),
    # A PATH search through /tmp that found nothing there.
    (59, "0", "1000", "env", "/usr/bin/env", "\"exec-tmp\"", "-2", False),
    (257, "0", "1000", "cat", "/usr/bin/cat", "(null)", "3", False),
]


def syslog_lines(count: int) -> tuple[list[str], int]:
    """The syslog mix and how many of its lines the packaged catalogue tags."""
    lines: list[str] = []
    tagged = 0
    for i in range(count):
        pri, program, text, tags = SYSLOG_LINES[i % len(SYSLOG_LINES)]
        values = {"n": 1000 + i % 30000, "h": 1 + i % 250, "p": 40000 + i % 20000}
        lines.append(f"<{pri}>Nov 14 22:13:20 web1 {program.format(**values)}: {text.format(**values)}")
        tagged += tags
    return lines, tagged


def audit_lines(count: int) -> tuple[list[str], int]:
    """The audit mix (records, each SYSCALL with its companions) and how many records are tagged."""
    lines: list[str] = []
    tagged, serial = 0, 0
    while len(lines) < count:
        nr, a2, auid, comm, exe, key, exit_code, tags = AUDIT_KINDS[serial % len(AUDIT_KINDS)]
        values = {"ms": serial % 1000, "s": 1000 + serial, "n": 2000 + serial % 30000}
        success = "no" if exit_code.startswith("-") else "yes"
        group = [_AUDIT_SYSCALL.format(nr=nr, a2=a2, auid=auid, comm=comm, exe=exe, key=key, success=success,
                                       exit=exit_code, **values)]
        if nr == 59:
            group.append(_EXECVE.format(exe=exe, **values))
        group += [c.format(**values) for c in _AUDIT_COMPANIONS]
        group = group[: count - len(lines)]
        lines += group
        tagged += tags
        serial += 1
    return lines, tagged


# --------------------------------------------------------------------------- parse outside the daemon


def _installed_package() -> Path:
    spec = importlib.util.find_spec("syslog_ng_mod_orvik")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


class Message(dict[bytes, bytes]):
    """A message stand-in: field reads are dict's own (C); set_pri a C partial stored per message."""

    set_pri: Callable[[int], None]


def _message(fields: dict[bytes, bytes], names: set[bytes]) -> Message:
    # Every field the catalogue reads is present, b"" when the line has none, as syslog-ng gives it.
    msg = Message({name: b"" for name in names})
    msg.update(fields)
    msg.set_pri = functools.partial(dict.__setitem__, msg, b"PRI")
    return msg


def _syslog_fields(line: str) -> dict[bytes, bytes]:
    pri_text, rest = line[1:].split(">", 1)
    pri = int(pri_text)
    program_part, text = rest.split(" ", 4)[4].split(": ", 1)
    program = program_part.split("[", 1)[0]
    return {b"PROGRAM": program.encode(), b"FACILITY": FACILITY_NAMES.get(pri >> 3, "local7").encode(),
            b"MESSAGE": text.encode(), b"FACILITY_NUM": str(pri >> 3).encode(), b"LEVEL_NUM": str(pri & 7).encode()}


def _audit_fields(line: str) -> dict[bytes, bytes]:
    fields = {}
    for word in line.split(" "):
        name, _, value = word.partition("=")
        if name and value and name != "msg":
            fields[f".auditd.{name}".encode()] = value.strip('"').encode()
    if fields.get(b".auditd.key") == b"(null)":
        del fields[b".auditd.key"]
    return fields


def _read_names(groups: dict[str, Any] | None, group_field: str) -> set[bytes]:
    names = {group_field.encode()}
    for events in (groups or {}).values():
        for settings in events:
            for key in ("filter-values", "exclude-values", "filter-regular-expressions"):
                names.update(name.encode() for name in settings.get(key) or {})
    return names


def parse_costs(quick: bool, settings_dir: Path) -> dict[str, Any]:
    """Seconds per message through ``parse`` on each mix, best of several repeats, with the cost of
    the loop that calls it (a C function in its place) given apart."""
    from syslog_ng_mod_orvik.loading import load_catalogue
    from syslog_ng_mod_orvik.parser import OrvikEventParser, build_matcher

    catalogue = load_catalogue(settings_dir, user_file=None, local_dir=None).events
    count = 30_000 if quick else 60_000
    result: dict[str, Any] = {}
    for mix, make, read, group_field in (("syslog", syslog_lines, _syslog_fields, "PROGRAM"),
                                         ("audit", audit_lines, _audit_fields, ".auditd.key")):
        groups = catalogue.get_event_groups(mix)
        names = _read_names(groups, group_field)
        lines, tagged = make(count)
        messages = [_message(read(line), names) for line in lines]
        parser = OrvikEventParser()
        parser.use(build_matcher(groups, ".orvik."), group_field)
        parse = parser.parse
        found = sum(1 for msg in messages if parse(msg) and msg.get(b".orvik.event"))
        if found != tagged:
            raise RuntimeError(f"{mix}: parse tagged {found} messages, not {tagged}")

        def through(call: Callable[[Any], object]) -> Callable[[], None]:
            def loop() -> None:
                for msg in messages:
                    call(msg)
            return loop

        repeat = 5 if quick else 9
        best = min(timeit.repeat(through(parse), number=1, repeat=repeat)) / count
        loop = min(timeit.repeat(through(id), number=1, repeat=repeat)) / count
        result[mix] = {"messages": count, "seconds-per-message": best, "loop-seconds-per-message": loop}
    result["target-syslog"] = TARGET_PARSE_SECONDS
    result["within-target"] = result["syslog"]["seconds-per-message"] <= TARGET_PARSE_SECONDS
    return result


# --------------------------------------------------------------------------- the real daemon

PARSERS = {
    "syslog": ('python(class("syslog_ng_mod_orvik.parser.OrvikEventParser") '
               'options("message-type" "syslog" "group-field" "PROGRAM"))'),
    "audit": ('python(class("syslog_ng_mod_orvik.parser.OrvikEventParser") '
              'options("message-type" "audit" "group-field" ".auditd.key"))'),
}
NOTHING_PARSER = 'python(class("bench_nothing.Nothing"))'
SOURCES = {
    "syslog": 'source s {{ file("{run}/in.log" follow-freq(1)); }};',
    "audit": 'source s {{ file("{run}/in.log" flags(no-parse) follow-freq(1)); }};\n'
             'parser p_audit {{ linux-audit-parser(prefix(".auditd.")); }};',
}
WARM_UP = {
    "syslog": "<13>Nov 14 22:00:00 web1 bench: warm-up",
    "audit": "type=DAEMON_START msg=audit(1699999999.000:1): op=start ver=3.0.9 format=raw res=success",
}
CONFIG = """\
@version: 3.38
options {{ stats-freq(0); keep-hostname(yes); }};
{source}
{parser}
destination d {{ file("{run}/out.log" template("${{.orvik.event}}\\n")); }};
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


def _cpu_seconds(pid: int) -> float:
    """User and system time of a running process and all its threads so far (Linux)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class _Output:
    """Counts the lines of the daemon's output file as they arrive, reading only the new bytes."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.lines = 0
        self.tagged = 0
        self.file: Any = None
        self.rest = b""

    def wait_for(self, lines: int, process: subprocess.Popen[bytes], deadline: float, what: str) -> None:
        while self.lines < lines:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"syslog-ng ({what}) stopped or stalled after {self.lines} of {lines} lines")
            if self.file is None:
                if not self.path.exists():
                    time.sleep(0.01)
                    continue
                self.file = self.path.open("rb")
            *complete, self.rest = (self.rest + self.file.read()).split(b"\n")
            self.lines += len(complete)
            self.tagged += sum(1 for line in complete if line)
            if self.lines < lines:
                time.sleep(0.01)


def _daemon_cpu(work: Path, mix: str, mode: str, data: bytes, count: int, syslog_ng: str, label: str,
                parser_text: str | None = None) -> tuple[float, int]:
    """CPU seconds the daemon spends on ``count`` lines, after its start-up and a warm-up line,
    and how many of them it tagged; ``parser_text`` stands for the mode's parser when given."""
    run = work / label
    run.mkdir()
    parser = parser_text if parser_text is not None else {"no-parser": "", "do-nothing": NOTHING_PARSER,
                                                          "orvik": PARSERS[mix]}[mode]
    steps = ["parser(p_audit);"] if mix == "audit" else []
    if parser:
        steps.append("parser(p);")
    (run / "syslog-ng.conf").write_text(CONFIG.format(
        run=run, source=SOURCES[mix].format(run=run), parser=f"parser p {{ {parser}; }};" if parser else "",
        use=" ".join(steps)))
    (run / "in.log").write_bytes(b"")
    env = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(work / "pylib"),
           "PYTHONDONTWRITEBYTECODE": "1", "ORVIK_EVENT_SETTINGS_DIR": str(work / "settings"),
           "ORVIK_SYSLOG_CONF": "", "ORVIK_LOCAL_SETTINGS_DIR": "",
           "ORVIK_STATE_DIR": str(work / "state"), "ORVIK_STATUS_FILE": str(work / "status.json")}
    process = subprocess.Popen(
        [syslog_ng, "-F", "--no-caps", "-f", str(run / "syslog-ng.conf"),
         f"--persist-file={run / 'persist'}", f"--pidfile={run / 'pid'}", f"--control={run / 'ctl'}"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        out = _Output(run / "out.log")
        deadline = time.monotonic() + 300
        with (run / "in.log").open("ab") as source:
            source.write(WARM_UP[mix].encode() + b"\n")
            source.flush()
            out.wait_for(1, process, deadline, f"{mix}, {mode}, warm-up")
            before = _cpu_seconds(process.pid)
            source.write(data)
        out.wait_for(1 + count, process, deadline, f"{mix}, {mode}")
        cpu = _cpu_seconds(process.pid) - before
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)
    shutil.rmtree(run)
    return cpu, out.tagged


def _span(values: list[float]) -> dict[str, float]:
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def daemon_times(quick: bool, work: Path) -> dict[str, Any]:
    syslog_ng = shutil.which("syslog-ng", path=SEARCH_PATH)
    if syslog_ng is None:
        return {"skipped": "syslog-ng is not installed"}
    count = 20_000 if quick else 200_000
    rounds = 2 if quick else 5
    (work / "pylib" / "bench_nothing.py").write_text(NOTHING)
    result: dict[str, Any] = {"lines": count, "rounds": rounds, "target-over-no-parser": TARGET_OVER_NO_PARSER}
    mixes = {"syslog": syslog_lines(count), "audit": audit_lines(count)}
    cpu: dict[str, dict[str, list[float]]] = {mix: {mode: [] for mode in MODES} for mix in mixes}
    for round_index in range(rounds):
        for mix, (lines, tagged) in mixes.items():
            data = "".join(line + "\n" for line in lines).encode()
            # Who goes first changes every round.
            shift = round_index % len(MODES)
            for mode in MODES[shift:] + MODES[:shift]:
                seconds, found = _daemon_cpu(work, mix, mode, data, count, syslog_ng, f"{mix}-{mode}-{round_index}")
                if mode == "orvik" and found != tagged:
                    raise RuntimeError(f"the daemon tagged {found} of the {mix} lines, not {tagged}")
                cpu[mix][mode].append(seconds)
    for mix, by_mode in cpu.items():
        over_bare = [o / b for o, b in zip(by_mode["orvik"], by_mode["no-parser"])]
        over_nothing = [o / n for o, n in zip(by_mode["orvik"], by_mode["do-nothing"])]
        nothing_over_bare = [n / b for n, b in zip(by_mode["do-nothing"], by_mode["no-parser"])]
        result[mix] = {
            "cpu-seconds": {mode: _span(values) for mode, values in by_mode.items()},
            "cpu-seconds-per-round": by_mode,
            "orvik-over-no-parser": _span(over_bare),
            "orvik-over-do-nothing": _span(over_nothing),
            "do-nothing-over-no-parser": _span(nothing_over_bare),
            "within-target": statistics.median(over_bare) <= TARGET_OVER_NO_PARSER,
        }
    return result


def run(quick: bool) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="orvik-parser-bench-") as tmp:
        work = Path(tmp)
        (work / "pylib").mkdir()
        (work / "pylib" / "syslog_ng_mod_orvik").symlink_to(_installed_package(), target_is_directory=True)
        shutil.copytree(_installed_package() / "catalogue", work / "settings")
        return {"parse": parse_costs(quick, work / "settings"), "daemon": daemon_times(quick, work)}


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--quick", action="store_true")
    print(json.dumps(run(arguments.parse_args().quick), indent=2))
