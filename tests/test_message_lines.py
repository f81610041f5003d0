"""message_lines against the real syslog-ng 3.38: the same lines through the daemon, field by field.

One syslog-ng runs for the module: audit records go through a no-parse file source and
linux-audit-parser(prefix(".auditd.")), syslog lines through a file source's default parser;
a python() parser (tests/e2e/field_dump.py) writes every name-value pair and the priority
macros of each message.  The pairs the source itself sets (HOST_FROM, SOURCE, FILE_NAME) are
left out of the comparison.
"""

from __future__ import annotations

import importlib.resources
import json
import random
import shutil
import subprocess
import time
import tomllib
from collections.abc import Iterator
from pathlib import Path

import pytest

from support.activity import ACTIVITY
from support.syslog_ng import SEARCH_PATH, SYSLOG_NG, config_version, require_syslog_ng
from syslog_ng_mod_orvik.message_lines import REFUSING_READING, LineError, Reading, audit_fields, syslog_fields

HERE = Path(__file__).resolve().parent / "e2e"
WAIT = 30.0
SOURCE_PAIRS = {b"HOST_FROM", b"SOURCE", b"FILE_NAME"}
HOST = b"orvik-test-host"

CONFIG = """\
@version: @VERSION@
options { stats-freq(0); keep-hostname(yes); };
source s_audit { file("@WORK@/audit.in" flags(no-parse) follow-freq(1)); };
source s_syslog { file("@WORK@/syslog.in" follow-freq(1)); };
parser p_auditd { linux-audit-parser(prefix(".auditd.")); };
parser p_audit_dump { python(class("field_dump.FieldDump") options("out" "@WORK@/audit.out")); };
parser p_syslog_dump { python(class("field_dump.FieldDump") options("out" "@WORK@/syslog.out")); };
log { source(s_audit); parser(p_auditd); parser(p_audit_dump); };
log { source(s_syslog); parser(p_syslog_dump); };
"""

SYSCALL = ("type=SYSCALL msg=audit(1700000000.123:{n}): arch=c000003e syscall=257 success=yes exit=3 "
           "a0=ffffff9c a1=7ffd1c2e3a10 a2=941 a3=1b6 items=2 ppid=1200 pid=1234 auid=1000 uid=0 gid=0 "
           "euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 {rest}")

AUDIT_LINES = [
    SYSCALL.format(n=1, rest='comm="touch" exe="/usr/bin/touch" subj=unconfined key="etc-write"'),
    # Hex comm decoded; hex exe kept as written; key=(null) unquoted.
    SYSCALL.format(n=2, rest="comm=6D7920636F6D6D exe=2F746D702F6D792065786520 key=(null)"),
    SYSCALL.format(n=3, rest='comm="x" exe="/x" key=6574632D7772697465'),  # hex key stays hex
    'type=CWD msg=audit(1700000000.123:1): cwd="/root"',
    "type=CWD msg=audit(1700000000.123:2): cwd=2F746D702F612062",  # cwd is never decoded
    'type=PATH msg=audit(1700000000.123:1): item=0 name="/etc/x" inode=131 dev=08:01 mode=0100644 '
    "ouid=0 ogid=0 rdev=00:00 nametype=CREATE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0",
    "type=PATH msg=audit(1700000000.123:2): item=1 name=2F746D702F6D792065786520 nametype=NORMAL",
    "type=PATH msg=audit(1700000000.123:3): item=1 name=(null) inode=2 nametype=PARENT",
    "type=PROCTITLE msg=audit(1700000000.123:1): proctitle=746F756368002F6574632F78",  # NUL: tab
    "type=PROCTITLE msg=audit(1700000000.123:2): proctitle=746F756368",  # plain text: stays hex
    'type=PROCTITLE msg=audit(1700000000.123:3): proctitle="touch"',
    "type=PROCTITLE msg=audit(1700000000.123:4): proctitle=746F75636",  # odd length
    "type=PROCTITLE msg=audit(1700000000.123:5): proctitle=C3A9C3",  # not UTF-8
    "type=PROCTITLE msg=audit(1700000000.123:6): proctitle=C3A920",
    "type=PROCTITLE msg=audit(1700000000.123:7): proctitle=EDA080",  # a surrogate: not UTF-8
    "type=PROCTITLE msg=audit(1700000000.123:8): proctitle='612062'",  # quoted: never decoded
    'type=EXECVE msg=audit(1700000000.123:1): argc=3 a0="ls" a1=2D6C2061 a2="/tmp"',
    "type=EXECVE msg=audit(1700000000.123:2): argc=2 a0=2F746D702F7820 a1_len=4 a1[0]=61",
    "type=USER_CMD msg=audit(1700000000.123:1): pid=3 uid=1000 auid=1000 ses=3 "
    "msg='cwd=\"/home/u\" cmd=6C73202F726F6F74 terminal=pts/0 res=success'",
    "node=web1 type=SYSCALL msg=audit(1700000000.123:4): arch=c000003e syscall=59 key=\"exec\"",
    'type=SYSCALL msg=audit(1700000000.123:5): x="a b"c d y=1 z="a\\"b" w="a\\qb" v=\'a b\'',
    'type=SYSCALL msg=audit(1700000000.123:6): x="unterminated y=1 foo bar=2 k = 3 =4',
    "type=SYSCALL msg=audit(1700000000.123:7): x=1  \t  y= z=a=b q=1 q=2 r:s=3 é=4",
    "hello world",
]

SYSLOG_LINES = [
    "<38>Nov 14 22:13:20 web1 sshd[2101]: Failed password for root from 192.0.2.10 port 52144 ssh2",
    "Nov 14 22:13:20 web1 sshd[2101]: no priority",
    "<86>Nov  4 02:03:04 web1 sudo: pam_unix(sudo:auth): authentication failure; logname=u",
    "<4>Nov 14 22:13:20 web1 kernel: [12345.678901] Out of memory: Killed process 4242 (java)",
    "<3>[ 1234.5] no time stamp: a kernel line",
    "<0>Nov 14 22:13:20 host.example.com su[99]: x",
    "<191>2026-11-14T22:13:20.5+01:00 10.0.0.1 prog[abc]: y",
    "<13>Nov 14 2026 22:13:20 fe80::1 p[1 2]: z",
    "<13>Nov 14 22:13:20 web1: sshd[1]: a name ending in a colon",
    "<13>Nov 14 22:13:20 abcd: sshd[1]: hex digits and a colon",
    "<13>Nov 14 22:13:20 [::1] sshd[1]: bracketed",
    "<13>Nov 14 22:13:20 web/1_a-b sshd[]: odd host, empty pid",
    "<13>Nov 14 22:13:20 " + "h" * 300 + " p[1]: a long host name",
    "<13>nov 14 22:13:20 web1 p: lower-case month",
    "<999>Nov 14 22:13:20 web1 p[1]:no space",
    "<13>123: Nov 14 22:13:20 web1 p[1]: sequence number",
    "<13>Nov 14 22:13:20 web1 p message without colon",
    "<13>Nov 14 22:13:20 web1 p[1]",
    "<13>sshd[5]: no date no host",
]
REFUSED = ["<13 >Nov 14 22:13:20 web1 p: m", "<abc>x", "<-1>x"]


def generated_audit(rng: random.Random) -> list[str]:
    keys = ["x", "a0", "a12", "name", "proctitle", "comm", "exe", "key", "msg", "k.e-y", "", "é", "A0"]
    values = ["1", "", "612062", "746f75636800", "C3A9", '"a b"', "'a'", '"a', 'a"b', '"a"b', '"a\\"b"',
              '"a\\nb"', "(null)", "=", "a=b", "x:y", "\\", '""', "\t", '"a b=c"d']
    lines = []
    for n in range(400):
        parts = [f"type=SYSCALL msg=audit(1700000001.000:{n}):"]
        for _ in range(rng.randrange(1, 7)):
            parts.append(rng.choice([" ", " ", "  ", "\t", " : ", " junk "]))
            parts.append(rng.choice(keys) + rng.choice(["=", "=", " =", "= ", "=="]) + rng.choice(values))
        lines.append("".join(parts))
    return lines


def generated_syslog(rng: random.Random) -> list[str]:
    pris = ["<13>", "<38>", "", "<0>", "<0> ", "<191>", "<>", "<1234>"]
    stamps = ["Nov 14 22:13:20 ", "Nov  4 02:03:04 ", "2026-11-14T22:13:20Z ", "Nov 14 2026 22:13:20 ",
              "Nov 14 22:13:20.123 ", "Nov 14 22:13:20 2026 ", "Nov 14 22:13:20: ", "", "12: "]
    hosts = ["web1 ", "10.0.0.1 ", "fe80::1 ", "12345:1 ", "a:b ", "web1: ", "", "[::1] ", "h\tx ",
             "x" * 254 + " ", "x" * 255 + " ", "  web2  "]
    programs = ["sshd[12]: ", "sudo: ", "kernel: ", "su[1]:", "prog ", "p[]: ", "p[1", "[1]: ", ": ", "a.b/c[9]x "]
    messages = ["Failed password for root from 10.0.0.5 port 22 ssh2", "", " lead", "x: y", "é"]
    lines = [rng.choice(pris) + rng.choice(stamps) + rng.choice(hosts) + rng.choice(programs)
             + rng.choice(messages) for _ in range(400)]
    return [line for line in lines if line.strip()]


def packaged_lines() -> tuple[list[str], list[str]]:
    """The raw lines of the packaged catalogue's examples and counter-examples: (audit, syslog)."""
    audit: list[str] = []
    syslog: list[str] = []
    folder = Path(str(importlib.resources.files("syslog_ng_mod_orvik") / "catalogue"))
    for path in sorted(folder.glob("*.toml")):
        for settings in tomllib.loads(path.read_text(encoding="utf-8")).values():
            lines = [line for kind in ("examples", "counter-examples")
                     for line in settings.get(kind, []) if isinstance(line, str)]
            (audit if settings.get("message-type") == "audit" else syslog).extend(lines)
    return audit, syslog


PACKAGED_AUDIT, PACKAGED_SYSLOG = packaged_lines()
ACTIVITY_AUDIT = [line for _, lines in ACTIVITY.values() for line in lines]
RNG_SEED = 13
GENERATED_AUDIT = generated_audit(random.Random(RNG_SEED))
GENERATED_SYSLOG = generated_syslog(random.Random(RNG_SEED))


def _read(path: Path) -> list[dict[bytes, bytes]]:
    if not path.exists():
        return []
    rows = []
    # Only whole lines: the daemon may be writing the last one as it is read.
    for line in path.read_text().splitlines(keepends=True):
        if not line.endswith("\n"):
            break
        pairs = {bytes.fromhex(k): bytes.fromhex(v) for k, v in json.loads(line).items()}
        rows.append({k: v for k, v in pairs.items() if k not in SOURCE_PAIRS})
    return rows


@pytest.fixture(scope="module")
def daemon_fields(tmp_path_factory: pytest.TempPathFactory) -> Iterator[dict[str, dict[str, dict[bytes, bytes]]]]:
    """Line -> the fields syslog-ng gave it, for every audit and syslog line of this module."""
    require_syslog_ng()
    work = tmp_path_factory.mktemp("message-lines")
    pylib = work / "pylib"
    pylib.mkdir()
    shutil.copy(HERE / "field_dump.py", pylib / "field_dump.py")
    (work / "syslog-ng.conf").write_text(CONFIG.replace("@WORK@", str(work)).replace("@VERSION@", config_version()))
    audit = AUDIT_LINES + GENERATED_AUDIT + PACKAGED_AUDIT + ACTIVITY_AUDIT
    syslog = SYSLOG_LINES + REFUSED + GENERATED_SYSLOG + PACKAGED_SYSLOG
    # The syslog lines come only once the audit records are through: syslog-ng 3.38's keys() walks
    # the name registry unlocked, and the audit parser adds names to it on another worker thread.
    (work / "audit.in").write_bytes(b"".join(line.encode() + b"\n" for line in audit))
    (work / "syslog.in").write_bytes(b"")
    env = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(pylib), "PYTHONDONTWRITEBYTECODE": "1"}
    assert SYSLOG_NG is not None
    with (work / "syslog-ng.log").open("wb") as log:
        process = subprocess.Popen(
            [SYSLOG_NG, "-F", "-e", "--no-caps", "-f", str(work / "syslog-ng.conf"),
             f"--persist-file={work / 'persist'}", f"--pidfile={work / 'pid'}", f"--control={work / 'ctl'}"],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
        )
    try:
        deadline = time.monotonic() + WAIT
        for name, lines in (("audit", audit), ("syslog", syslog)):
            if name == "syslog":
                (work / "syslog.in").write_bytes(b"".join(line.encode() + b"\n" for line in syslog))
            while len(_read(work / f"{name}.out")) < len(lines):
                if process.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("syslog-ng did not pass every line:\n" + (work / "syslog-ng.log").read_text())
                time.sleep(0.05)
    finally:
        process.terminate()
        process.wait(timeout=WAIT)
    audit_out, syslog_out = _read(work / "audit.out"), _read(work / "syslog.out")
    assert len(audit_out) == len(audit) and len(syslog_out) == len(syslog)
    yield {"audit": dict(zip(audit, audit_out)), "syslog": dict(zip(syslog, syslog_out))}


def _daemon_host(fields: dict[bytes, bytes]) -> bytes:
    return fields[b"HOST"]


@pytest.mark.parametrize("line", AUDIT_LINES)
def test_audit_record_fields_are_the_daemons(line: str, daemon_fields: dict[str, dict[str, dict[bytes, bytes]]]) -> None:
    theirs = daemon_fields["audit"][line]
    assert audit_fields(line, local_host=_daemon_host(theirs)) == theirs


@pytest.mark.parametrize("line", SYSLOG_LINES)
def test_syslog_line_fields_are_the_daemons(line: str, daemon_fields: dict[str, dict[str, dict[bytes, bytes]]]) -> None:
    theirs = daemon_fields["syslog"][line]
    local = daemon_fields["syslog"]["<13>sshd[5]: no date no host"][b"HOST"]
    assert syslog_fields(line, local_host=local) == theirs


@pytest.mark.parametrize("line", REFUSED)
def test_malformed_priority_lines_are_taken_as_the_daemon_takes_them(
        line: str, daemon_fields: dict[str, dict[str, dict[bytes, bytes]]]) -> None:
    theirs = daemon_fields["syslog"][line]
    if theirs.get(b"PROGRAM") == b"syslog-ng":
        # syslog-ng 3.38 logs its own error message in their place.
        assert theirs[b"MESSAGE"].startswith(b"Error processing log message")
        with pytest.raises(LineError):
            syslog_fields(line)
    else:
        # syslog-ng 4 keeps the line whole, as a user.notice message without a program.
        assert theirs[b"MESSAGE"] == line.encode() and b"PROGRAM" not in theirs
        assert syslog_fields(line, local_host=theirs[b"HOST"]) == theirs


@pytest.mark.parametrize(("kind", "line"), [("audit", AUDIT_LINES[0]), ("syslog", SYSLOG_LINES[0]),
                                            ("syslog", REFUSED[0])])
def test_each_reading_without_the_daemon(kind: str, line: str) -> None:
    read = audit_fields if kind == "audit" else syslog_fields
    if line in REFUSED:
        with pytest.raises(LineError, match="malformed priority"):
            read(line, local_host=HOST, reading=REFUSING_READING)
    else:
        assert b"TRANSPORT" not in read(line, local_host=HOST, reading=REFUSING_READING)
    keeping = read(line, local_host=HOST, reading=Reading(transport_fields=True, keeps_bad_priority=True))
    assert (keeping[b"TRANSPORT"], keeping[b"MSGFORMAT"]) == (b"local+file", b"raw" if kind == "audit" else b"rfc3164")
    if line in REFUSED:
        assert (keeping[b"MESSAGE"], keeping[b"PRI"], keeping.get(b"PROGRAM")) == (line.encode(), b"13", None)


def test_generated_lines_match_field_by_field(daemon_fields: dict[str, dict[str, dict[bytes, bytes]]]) -> None:
    local = daemon_fields["syslog"]["<13>sshd[5]: no date no host"][b"HOST"]
    audit_misses = [line for line in GENERATED_AUDIT
                    if audit_fields(line, local_host=local) != daemon_fields["audit"][line]]
    syslog_misses = [line for line in GENERATED_SYSLOG
                     if syslog_fields(line, local_host=local) != daemon_fields["syslog"][line]]
    assert audit_misses == [] and syslog_misses == []


def test_packaged_example_lines_and_traced_records_match(daemon_fields: dict[str, dict[str, dict[bytes, bytes]]]) -> None:
    # The lines the catalogue's examples are checked with, and whole traced audit events.
    assert PACKAGED_AUDIT and PACKAGED_SYSLOG and ACTIVITY_AUDIT
    local = daemon_fields["syslog"]["<13>sshd[5]: no date no host"][b"HOST"]
    audit_misses = [line for line in PACKAGED_AUDIT + ACTIVITY_AUDIT
                    if audit_fields(line, local_host=local) != daemon_fields["audit"][line]]
    syslog_misses = [line for line in PACKAGED_SYSLOG
                     if syslog_fields(line, local_host=local) != daemon_fields["syslog"][line]]
    assert audit_misses == [] and syslog_misses == []


@pytest.mark.parametrize(("line", "field", "value"), [
    ("type=PROCTITLE msg=audit(1.1:1): proctitle=746F756368002F6574632F78", b".auditd.proctitle", b"touch\t/etc/x"),
    ("type=SYSCALL msg=audit(1.1:1): exe=2F746D702F6D792065786520", b".auditd.exe", b"2F746D702F6D792065786520"),
    ("type=SYSCALL msg=audit(1.1:1): comm=6D7920636F6D6D", b".auditd.comm", b"my comm"),
    ('type=SYSCALL msg=audit(1.1:1): key="etc-write"', b".auditd.key", b"etc-write"),
    ("type=SYSCALL msg=audit(1.1:1): a2=941", b".auditd.a2", b"941"),
])
def test_audit_decoding_without_the_daemon(line: str, field: bytes, value: bytes) -> None:
    fields = audit_fields(line, local_host=HOST)
    assert fields[field] == value
    assert (fields[b"HOST"], fields[b"FACILITY_NUM"], fields[b"LEVEL_NUM"]) == (HOST, b"1", b"5")


@pytest.mark.parametrize(("line", "expected"), [
    ("<38>Nov 14 22:13:20 web1 sshd[2101]: Failed password",
     {b"HOST": b"web1", b"PROGRAM": b"sshd", b"PID": b"2101", b"MESSAGE": b"Failed password",
      b"FACILITY": b"auth", b"LEVEL": b"info", b"FACILITY_NUM": b"4", b"LEVEL_NUM": b"6", b"PRI": b"38"}),
    ("sudo: x", {b"HOST": HOST, b"PROGRAM": b"sudo", b"MESSAGE": b"x", b"PRI": b"13"}),
    ("<6>[ 1.0] usb 1-1: new", {b"PROGRAM": b"kernel", b"MESSAGE": b"[ 1.0] usb 1-1: new", b"FACILITY": b"kern"}),
])
def test_syslog_fields_without_the_daemon(line: str, expected: dict[bytes, bytes]) -> None:
    fields = syslog_fields(line, local_host=HOST)
    assert {k: fields.get(k) for k in expected} == expected
    assert (b"PID" in fields) == (b"PID" in expected)
