"""audit_join: which records make one message, when it comes, and what it holds."""

from __future__ import annotations

import pytest

from syslog_ng_mod_orvik.audit_join import TIMEOUT, AuditJoin, event_key
from syslog_ng_mod_orvik.log_files import Message, read_line
from syslog_ng_mod_orvik.message_lines import audit_fields

T = "1766565100.001"


def rec(kind: str, serial: int | None, rest: str = "", when: str = T) -> str:
    stamp = f"{when}:{serial}" if serial is not None else when
    return f"type={kind} msg=audit({stamp}): {rest}".rstrip()


def messages(lines: list[str], host: bytes = b"h") -> list[Message]:
    out = []
    for number, line in enumerate(lines, 1):
        message = read_line(line.encode(), number, None, host)
        out.append(message or Message("audit", "audit", number, audit_fields(line, host)))
    return out


def joined(lines: list[str], timeout: float = TIMEOUT) -> list[tuple[int, ...]]:
    """The lines of each message the join gives, in the order it gives them."""
    return [m.numbers or (m.number,) for m in AuditJoin(timeout)(messages(lines))]


SYSCALL = 'arch=c000003e syscall=257 success=yes exit=3 auid=1000 uid=0 comm="touch" exe="/usr/bin/touch" key="etc-write"'


@pytest.mark.parametrize(("lines", "groups"), [
    # One event, ended by its PROCTITLE record.
    ([rec("SYSCALL", 1, SYSCALL), rec("CWD", 1, 'cwd="/root"'), rec("PATH", 1, 'item=0 name="/etc/x"'),
      rec("PROCTITLE", 1, "proctitle=746F756368")], [(1, 2, 3, 4)]),
    # Interleaved serials: each event with its own records, in the order they end.
    ([rec("SYSCALL", 1, SYSCALL), rec("SYSCALL", 2, SYSCALL), rec("PATH", 1, "item=0"), rec("PROCTITLE", 2),
      rec("CWD", 2, 'cwd="/"'), rec("PROCTITLE", 1)], [(2, 4), (1, 3, 6), (5,)]),
    # A record that comes alone passes at once, between an event's records.
    ([rec("SYSCALL", 1, SYSCALL), rec("USER_CMD", 2, "pid=3 msg='cmd=6C73'"), rec("ANOM_ABEND", 3, "sig=11"),
      rec("PROCTITLE", 1)], [(2,), (3,), (1, 4)]),
    # User-space records of the same text are never one event: the stamp tells them apart.
    ([rec("USER_AUTH", 5, "msg='op=PAM:authentication res=success'"),
      rec("USER_AUTH", 6, "msg='op=PAM:authentication res=success'")], [(1,), (2,)]),
    # EOE ends an event where a source carries it.
    ([rec("SYSCALL", 1, SYSCALL), rec("PATH", 1, "item=0"), rec("EOE", 1)], [(1, 2, 3)]),
    # No PROCTITLE: the end of input ends it; events still open end oldest first.
    ([rec("SYSCALL", 2, SYSCALL), rec("SYSCALL", 1, SYSCALL), rec("CWD", 2, 'cwd="/"')], [(1, 3), (2,)]),
    # A record without a serial in its stamp, or without a stamp, comes alone.
    ([rec("SYSCALL", 1, SYSCALL), rec("PATH", None, "item=0"), "type=PATH item=0", rec("PROCTITLE", 1)],
     [(2,), (3,), (1, 4)]),
    # The same serial at another time is another event.
    ([rec("SYSCALL", 1, SYSCALL), rec("PATH", 1, "item=0", "1766565100.002"), rec("PROCTITLE", 1)],
     [(1, 3), (2,)]),
    # A record after its event's end starts another.
    ([rec("SYSCALL", 1, SYSCALL), rec("PROCTITLE", 1), rec("PATH", 1, "item=0")], [(1, 2), (3,)]),
])
def test_each_event_is_its_own_records(lines, groups):
    assert joined(lines) == groups


def test_events_end_on_the_records_clock_after_the_timeout():
    # An event whose last record never comes ends once the records are past its time by more
    # than the timeout, as the daemon that read them live ended it; not before.
    lines = [rec("SYSCALL", 1, SYSCALL), rec("SYSCALL", 2, SYSCALL, "1766565105.000"), rec("PROCTITLE", 2, "",
             "1766565105.000"), rec("SYSCALL", 3, SYSCALL, "1766565111.500"), rec("PROCTITLE", 3, "", "1766565111.500")]
    assert joined(lines, timeout=10) == [(2, 3), (1,), (4, 5)]
    assert joined(lines, timeout=20) == [(2, 3), (4, 5), (1,)]
    # A record from the past (out of order) does not turn the clock back.
    lines = [rec("SYSCALL", 1, SYSCALL, "1766565120.000"), rec("SYSCALL", 2, SYSCALL, "1766565100.000"),
             rec("PROCTITLE", 2, "", "1766565100.000"), rec("PROCTITLE", 1, "", "1766565120.000")]
    assert joined(lines, timeout=10) == [(2, 3), (1, 4)]


def test_other_messages_pass_where_they_come():
    lines = [rec("SYSCALL", 1, SYSCALL), "<38>Nov 14 22:13:20 web1 sshd[1]: Failed password", rec("PROCTITLE", 1)]
    found = AuditJoin()(messages(lines))
    assert [(m.kind, m.numbers or (m.number,)) for m in found] == [("syslog", (2,)), ("audit", (1, 3))]


def test_the_join_counts_records_and_events():
    join = AuditJoin()
    lines = [rec("SYSCALL", 1, SYSCALL), rec("USER_CMD", 2), rec("CWD", 1), rec("PROCTITLE", 1), rec("SYSCALL", 3)]
    assert len(list(join(messages(lines)))) == 3
    assert (join.records, join.events) == (4, 2)


@pytest.mark.parametrize(("line", "host", "key"), [
    (rec("SYSCALL", 7), b"h", b"h 1766565100.001:7"),
    ("node=web1 " + rec("CWD", 7), b"x", b"x 1766565100.001:7"),
    # The stamp of the record, not the inner msg='...' of a user-space record.
    (rec("USER_CMD", 8, "msg='audit(1.1:9)'"), b"h", b"h 1766565100.001:8"),
    ("type=PATH msg=audit(1766565100.001): item=0", b"h", None),
    ("type=PATH item=0", b"h", None),
])
def test_the_key_is_the_host_and_the_stamp(line, host, key):
    assert event_key(audit_fields(line, host)) == key
