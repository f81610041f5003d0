"""A flood of audit events through the package's snippet in a real syslog-ng: the records of
eight events at a time interleaved, the audit log rotated in the middle of an event, and every
event still one line, joined with its own records and no other's."""

from __future__ import annotations

import re
from collections import Counter
from pathlib import Path

from support.snippet_daemon import SnippetDaemon
from support.syslog_ng import require_syslog_ng

require_syslog_ng()

EVENTS = 20_000  # 100,000 records
AT_ONCE = 8
LOCAL_EVENTS = """\
[joined]
enabled = true
message-type = "audit"
message-group-values = "joined"
message-syslog-facility = "local0"
message-syslog-priority = "info"
"""
LINE = re.compile(r' audit\(\d+\.\d+:(\d+)\) syscall=257 success=yes exit=3 uid=0 auid=1000 exe="/usr/bin/cp" '
                  r'cwd="/work/(\d+)" path="/srv/"\(PARENT\) path="/srv/(\d+)"\(CREATE\) command="cp a /srv/(\d+)" '
                  r'key="joined"$')


def proctitle(*argv: str) -> str:
    return "\0".join(argv).encode().hex().upper()


def records(serial: int) -> list[str]:
    stamp = f"msg=audit({1766570000 + serial // 1000}.{serial % 1000:03d}:{serial}):"
    return [
        f"type=SYSCALL {stamp} arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=7ffd1c2e3a10 a2=241 "
        f"a3=1b6 items=2 ppid=4200 pid={serial} auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 "
        f'tty=pts0 ses=3 comm="cp" exe="/usr/bin/cp" subj=unconfined key="joined"',
        f'type=CWD {stamp} cwd="/work/{serial}"',
        f'type=PATH {stamp} item=0 name="/srv/" inode=1 dev=08:01 mode=040755 ouid=0 ogid=0 rdev=00:00 nametype=PARENT',
        f'type=PATH {stamp} item=1 name="/srv/{serial}" inode=2 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 '
        f"nametype=CREATE",
        f"type=PROCTITLE {stamp} proctitle={proctitle('cp', 'a', f'/srv/{serial}')}",
    ]


def flood() -> list[str]:
    """Every event's records, AT_ONCE events interleaved record by record."""
    lines: list[str] = []
    for first in range(1, EVENTS + 1, AT_ONCE):
        events = [records(serial) for serial in range(first, min(first + AT_ONCE, EVENTS + 1))]
        lines += [event[n] for n in range(5) for event in events]
    return lines


def test_a_flood_of_interleaved_events_across_a_rotation_is_joined_event_by_event(tmp_path: Path) -> None:
    daemon = SnippetDaemon(tmp_path, "", LOCAL_EVENTS)
    daemon.start()
    try:
        lines = flood()
        middle = len(lines) // 2 + 3  # between two records of the same events
        with daemon.audit_log.open("a", encoding="utf-8") as log:
            log.write("".join(line + "\n" for line in lines[:middle]))
        daemon.wait_for(lambda: len(daemon.lines()) > 0, "the first events")
        daemon.rotate()
        with daemon.audit_log.open("a", encoding="utf-8") as log:
            log.write("".join(line + "\n" for line in lines[middle:]))
        daemon.wait_for(lambda: len(daemon.lines()) >= EVENTS, f"{EVENTS} events")
        found = daemon.lines()
    finally:
        daemon.stop()
    serials: Counter[int] = Counter()
    for line in found:
        match = LINE.search(line)
        assert match, line
        # Each of the event's records is its own: the working directory, the path and the command.
        assert len(set(match.groups())) == 1, line
        serials[int(match[1])] += 1
    assert serials == Counter(range(1, EVENTS + 1))
    assert (tmp_path / "audit.log.1").stat().st_size > 0 and daemon.audit_log.stat().st_size > 0

