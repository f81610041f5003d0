"""``orvik-events scan --tagged`` against the events log a real syslog-ng writes with the package's
own snippet, in both formats: the same audit records (events joined, RAW and ENRICHED, records
that come alone) and syslog lines in, the same lines out, byte for byte in the text format, key
for key in the JSON one.

What scan cannot know it says otherwise, and the test names it: a line of syslog-ng's file
template keeps no priority, so where the event sets none scan writes ``?.?`` for the
``user.notice`` the daemon gave it; scan's JSON keeps its own ``message`` (a syslog line's
header and message) beside the events log's ``program`` and ``pid``, and null for a facility or
level it does not know.  syslog-ng 4.8's format-json writes every value here as a string, as
3.38 does: a number typed as a number would fail the comparison.
"""

from __future__ import annotations

import datetime
import json
import os
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from support.snippet_daemon import CATALOGUE, SnippetDaemon
from support.syslog_ng import require_syslog_ng
from syslog_ng_mod_orvik.message_lines import local_host_name

require_syslog_ng()

NAMES = b"\x1d"
TIME = b"1766570000.101"
TIMEOUT = 1

LOCAL_EVENTS = """\
[diff-audit]
enabled = true
message-type = "audit"
message-group-values = "diff"
message-syslog-facility = "local0"
message-syslog-priority = "info"

[diff-lone]
enabled = true
message-type = "audit"
message-group-values = ["diff-lone", "(null)"]

[diff-syslog]
enabled = true
message-type = "syslog"
message-group-values = "difftool"
message-syslog-facility = "authpriv"
message-syslog-priority = "warning"

[diff-plain]
enabled = true
message-type = "syslog"
message-group-values = "diffplain"
"""


def hexed(*words: bytes) -> bytes:
    return b"\0".join(words).hex().upper().encode()


def stamp(serial: int) -> bytes:
    return b"msg=audit(%s:%d):" % (TIME, serial)


def syscall(serial: int, number: bytes, key: bytes, names: bytes = b"", exe: bytes = b"/usr/bin/vi") -> bytes:
    record = (b"type=SYSCALL %s arch=c000003e syscall=%s success=yes exit=3 a0=ffffff9c a1=7ffd1c2e3a10 a2=941 "
              b"a3=1b6 items=2 ppid=4200 pid=4242 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 "
              b'fsgid=0 tty=pts0 ses=3 comm="vi" exe="%s" subj=unconfined key=%s' % (stamp(serial), number, exe, key))
    return record + (NAMES + names if names else b"")


def path(serial: int, item: int, name: bytes, nametype: bytes, enriched: bool = False) -> bytes:
    record = (b"type=PATH %s item=%d name=%s inode=131000 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 "
              b"nametype=%s cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0" % (stamp(serial), item, name, nametype))
    return record + (NAMES + b'OUID="root" OGID="root"' if enriched else b"")


ENRICHED = b'ARCH=x86_64 SYSCALL=openat AUID="alice" UID="root" GID="root" EUID="root"'
AUDIT: list[bytes] = [
    # RAW: a file created under /etc.
    syscall(1, b"257", b'"diff"'), b'type=CWD %s cwd="/root"' % stamp(1), path(1, 0, b'"/etc/"', b"PARENT"),
    path(1, 1, b'"/etc/x"', b"CREATE"), b"type=PROCTITLE %s proctitle=%s" % (stamp(1), hexed(b"touch", b"/etc/x")),
    # ENRICHED, a command run with its arguments; names with quotes, control characters, DEL and
    # UTF-8, and one with a byte that is not UTF-8, which linux-audit-parser leaves in hex.
    syscall(2, b"59", b'"diff"', ENRICHED.replace(b"openat", b"execve"), b"/usr/bin/dash"),
    b'type=EXECVE %s argc=3 a0="sh" a1="-c" a2=%s' % (stamp(2), hexed(b"echo 'a\tb' \"q\"")),
    b'type=CWD %s cwd="/home/alice"' % stamp(2),
    path(2, 0, hexed(b'/tmp/a "b"\x01\x7f\xc3\xa9'), b"NORMAL", enriched=True),
    path(2, 1, hexed(b"/tmp/\x1b[31mred"), b"NORMAL", enriched=True),
    path(2, 2, hexed(b"/tmp/\xff"), b"NORMAL", enriched=True),
    b"type=PROCTITLE %s proctitle=%s" % (stamp(2), hexed(b"sh", b"-c", b"echo 'a\tb' \"q\"")),
    # A connection, its address as ENRICHED resolves it; more PATH items than the line shows.
    syscall(3, b"42", b'"diff"', ENRICHED.replace(b"openat", b"connect")),
    b"type=SOCKADDR %s saddr=02000050C00002070000000000000000%s"
    % (stamp(3), NAMES + b"SADDR={ saddr_fam=inet laddr=192.0.2.7 lport=80 }"),
    *(path(3, n, b'"/p/%d"' % n, b"NORMAL") for n in range(7)),
    b"type=PROCTITLE %s proctitle=%s" % (stamp(3), hexed(b"curl", b"http://192.0.2.7/")),
    # Records that come alone, RAW and ENRICHED, a tab among their fields.
    b'type=CONFIG_CHANGE %s auid=1000 ses=3 subj=unconfined op=add_rule\tx key="diff-lone" list=4 res=1%s'
    % (stamp(4), NAMES + b'AUID="alice"'),
    b"type=CONFIG_CHANGE %s auid=4294967295 ses=4294967295 op=remove_rule key=(null) list=4 res=1" % stamp(5),
    # The records of an event whose SYSCALL record never came: the first stands for it, and the
    # timeout, or the end of scan's input, ends it.
    path(6, 0, b'"/etc/shadow"', b"NORMAL") + b' key="diff"',
]


def syslog_lines(host: bytes) -> list[bytes]:
    when = (datetime.datetime.now() - datetime.timedelta(days=2)).strftime("%b %e %H:%M:%S").encode()
    return [
        b'<38>%s %s difftool[12]: said "hello"\tthere \x01 and \xc3\xa9' % (when, host),
        b"<86>%s %s difftool: no pid" % (when, host),
        b"<13>2026-12-24T11:00:00.123+01:00 %s difftool[13]: an ISO stamp with its zone" % host,
        b"<190>%s %s diffplain[14]: the line says its priority" % (when, host),
        # syslog-ng's file template: no priority.
        b"%s %s difftool[15]: no priority, the event sets it" % (when, host),
        b"%s %s diffplain[16]: no priority, nor does the event" % (when, host),
    ]


UNKEPT = b"no priority, nor does the event"


@pytest.fixture(scope="module", params=["text", "json"])
def run(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[tuple[str, Path, list[bytes]]]:
    """(format, folder, the daemon's events log) once the daemon has read both inputs."""
    work = tmp_path_factory.mktemp(f"events-log-{request.param}")
    daemon = SnippetDaemon(work, f"events-log-format('{request.param}') audit-event-timeout({TIMEOUT})", LOCAL_EVENTS)
    daemon.start()
    try:
        with daemon.audit_log.open("ab") as log:
            log.write(b"".join(record + b"\n" for record in AUDIT))
        with (work / "local.in").open("ab") as local:
            local.write(b"".join(line + b"\n" for line in syslog_lines(local_host_name())))
        expected = len(scan(work, "text"))
        daemon.wait_for_lines(expected, f"{expected} lines")
        # The held event has left by now: nothing more comes.
        time.sleep(TIMEOUT + 1)
        yield request.param, work, (work / "events.log").read_bytes().split(b"\n")[:-1]
    finally:
        daemon.stop()


def scan(work: Path, form: str) -> list[bytes]:
    result = subprocess.run(
        [sys.executable, "-m", "syslog_ng_mod_orvik", "scan", "--settings-dir", str(CATALOGUE), "--user-config", "",
         "--tagged", *(["--json"] if form == "json" else []), "audit.log", "local.in"],
        capture_output=True, cwd=work, timeout=60,
        env={**os.environ, "TZ": "UTC", "ORVIK_LOCAL_SETTINGS_DIR": str(work / "local-events")})
    assert result.returncode == 0, result.stderr
    return result.stdout.split(b"\n")[:-1]


SCAN_ONLY = ("input", "line", "lines", "kind", "sets")


def _order(found: dict[str, Any]) -> str:
    return json.dumps(found, sort_keys=True)


def test_scan_tagged_prints_what_the_events_log_holds(run: tuple[str, Path, list[bytes]]) -> None:
    form, work, daemon = run
    scanned = scan(work, form)
    # The daemon gave the line of no priority user.notice; scan does not know it.
    unkept = [line for line in daemon if UNKEPT in line]
    assert len(unkept) == 1
    if form == "text":
        assert b" diff-plain user.notice " in unkept[0]
        written = [line.replace(b" user.notice ", b" ?.? ") if UNKEPT in line else line for line in daemon]
        assert sorted(scanned) == sorted(written)
        text = b"\n".join(daemon)
        # Control characters as ?, nothing else changed, no quote escaped.
        assert (b'path="/tmp/a "b"?\x7f\xc3\xa9"(NORMAL) path="/tmp/?[31mred"(NORMAL) '
                b'path="2F746D702FFF"(NORMAL) command="sh -c echo \'a?b\' "q"" key="diff"') in text
        assert b"op=add_rule?x" in text and b'said "hello"\tthere \x01 and' in text
        assert b' key="(null)"' not in text and b"op=remove_rule key=(null)" in text
        assert b"sockaddr={ saddr_fam=inet laddr=192.0.2.7 lport=80 }" in text
        assert b'path="/p/4"' in text and b'path="/p/5"' not in text
        return
    expected: list[dict[str, Any]] = []
    for line in daemon:
        found = json.loads(line)
        if "program" in found:
            # scan's message: the line's header and its message, as it has always written it.
            pid = f"[{found['pid']}]" if "pid" in found else ""
            found["message"] = f"{found['program']}{pid}: {found['message']}"
        if UNKEPT.decode() in found["message"]:
            assert (found["facility"], found["level"]) == ("user", "notice")
            found["facility"] = found["level"] = None
        expected.append(found)
    objects = [json.loads(line) for line in scanned]
    assert all({"input", "line", "kind", "sets"} <= set(m) for m in objects)
    got = [{key: value for key, value in m.items() if key not in SCAN_ONLY} for m in objects]
    assert sorted(got, key=_order) == sorted(expected, key=_order)
    by_serial = {m.get("serial"): m for m in expected}
    assert by_serial["2"]["paths"]["0"]["name"] == '/tmp/a "b"\x01\x7f\xe9'
    assert by_serial["3"]["sockaddr"] == "{ saddr_fam=inet laddr=192.0.2.7 lport=80 }"
    # The text drops a key of (null); the JSON keeps it.
    assert "5" not in by_serial["3"]["paths"] and by_serial["5"]["key"] == "(null)"
