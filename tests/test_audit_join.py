"""audit_join: which records make one message, when it comes, and what it holds."""

from __future__ import annotations

import io
import re

import pytest
from hypothesis import given, settings, strategies as st

from syslog_ng_mod_orvik.audit_join import RECORD_LIMIT, AuditJoin, with_names
from syslog_ng_mod_orvik.log_files import Message, Reader
from syslog_ng_mod_orvik.message_lines import kv_fields, priority_fields
from syslog_ng_mod_orvik.mod_orvik_audit_join import Join
from syslog_ng_mod_orvik.mod_orvik_audit_record import log_line
from test_audit_record import PIECES, STARTS

T = "1766565100.001"


def rec(kind: str, serial: int | None, rest: str = "", when: str = T) -> str:
    stamp = f"{when}:{serial}" if serial is not None else when
    return f"type={kind} msg=audit({stamp}): {rest}".rstrip()


def messages(lines: list[str], host: bytes = b"h") -> list[tuple[int, Message | None]]:
    return list(AuditJoin(host).lines((n, line.encode()) for n, line in enumerate(lines, 1)))


def joined(lines: list[str]) -> list[tuple[int, ...]]:
    """The lines of each message the join gives, in the order it gives them; a line it drops
    as (-N,)."""
    return [(-n,) if m is None else m.numbers or (m.number,) for n, m in messages(lines)]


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
    # A line without a serial in its stamp, or without a stamp, is no record: the daemon drops it.
    ([rec("SYSCALL", 1, SYSCALL), rec("PATH", None, "item=0"), "type=PATH item=0", rec("PROCTITLE", 1)],
     [(-2,), (-3,), (1, 4)]),
    # The same serial at another time is another event.
    ([rec("SYSCALL", 1, SYSCALL), rec("PATH", 1, "item=0", "1766565100.002"), rec("PROCTITLE", 1)],
     [(1, 3), (2,)]),
    # The node is part of the key; the stamp is the record's own, not a msg=audit(...) in its text.
    (["node=web1 " + rec("SYSCALL", 1, SYSCALL + " x='msg=audit(1766565100.001:9):'"), "node=web1 " + rec("CWD", 1),
      rec("CWD", 1), "node=web1 " + rec("CWD", 9), "node=web1 " + rec("PROCTITLE", 1)], [(1, 2, 5), (3,), (4,)]),
    # At most so many records: the next of the stamp starts another event.
    ([rec("SYSCALL", 1, SYSCALL)] + [rec("PATH", 1, f"item={n}") for n in range(RECORD_LIMIT)] + [rec("PROCTITLE", 1)],
     [tuple(range(1, RECORD_LIMIT + 1)), (RECORD_LIMIT + 1, RECORD_LIMIT + 2)]),
    # A record after its event's end starts another.
    ([rec("SYSCALL", 1, SYSCALL), rec("PROCTITLE", 1), rec("PATH", 1, "item=0")], [(1, 2), (3,)]),
])
def test_each_event_is_its_own_records(lines, groups):
    assert joined(lines) == groups


def test_the_reader_joins_audit_records_and_passes_other_lines_where_they_come():
    lines = [rec("SYSCALL", 1, SYSCALL), "<38>Nov 14 22:13:20 web1 sshd[1]: Failed password", "no kind",
             rec("PROCTITLE", 1), rec("CWD", 2, 'cwd="/"')]
    join = AuditJoin(b"h")
    reader = Reader(io.BytesIO("".join(line + "\n" for line in lines).encode()), audit_join=join)
    assert [(m.kind, m.numbers or (m.number,)) for m in reader] == [("syslog", (2,)), ("audit", (1, 4)),
                                                                      ("audit", (5,))]
    assert (reader.kinds, reader.unknown, reader.lines) == ({"audit": 3, "syslog": 1}, 1, 5)
    assert (join.records, join.events) == (3, 2)


# The native join reads a line's start as the native record reader does.
STAMPED = re.compile(rb"(node=\S+ )?type=([A-Z0-9_]+) msg=audit\(([0-9]+\.[0-9]+:[0-9]+)\):(?: |$)")


@settings(max_examples=2000, deadline=None)
@given(st.lists(STARTS, max_size=14), st.lists(PIECES, max_size=6))
def test_a_line_is_held_by_the_stamp_it_starts_with(start: list[str], rest: list[str]) -> None:
    line = ("".join(start) + "".join(rest)).encode("utf-8")
    found = STAMPED.match(line)
    join = Join([found[2], b"END_OF_IT"] if found else [], [b"END_OF_IT"], RECORD_LIMIT)
    ready = join.add(line, 1)
    assert (ready == ()) == (log_line(line, b"h") is None) == (found is None)
    if found is not None:
        assert ready is None and join.open == 1
        end = (found[1] or b"") + b"type=END_OF_IT msg=audit(" + found[3] + b"): x"
        assert join.add(end, 2) == [((1, 2), [line, end])]


@pytest.mark.parametrize("args", [(), (b"x",), ("x", 1), (b"x", "1"), (b"x", 1, 2)])
def test_add_takes_a_line_and_its_number(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="add\\(\\) takes a bytes line and an int line number"):
        Join([], [], 1).add(*args)  # type: ignore[arg-type]


@pytest.mark.parametrize(("args", "error", "message"), [
    (([b"SYSCALL"], ["PROCTITLE"], 1), TypeError, "Join\\(\\) argument 'ending' must hold bytes, not str"),
    (([b"SYSCALL"], [], 0), ValueError, "Join\\(\\) argument 'limit' must be at least 1"),
])
def test_join_arguments(args, error, message) -> None:
    with pytest.raises(error, match=message):
        Join(*args)


NAMES = st.sampled_from(['ARCH=x86_64', 'AUID="alice"', "UID=root", "SADDR={ saddr_fam=local path=/run/x }", " ",
                         "=", '"', "'", "\\", "name=41", "a1=41", "xname=41", "x.a0=41", "proctitle =2F", "comm",
                         "=", "é", "\x1d", "OLD=1 new=2F", "k.e-y=v", "\t", "path=2F746D70"])


@settings(max_examples=2000, deadline=None)
@given(st.lists(NAMES, max_size=12))
def test_the_names_are_read_as_kv_parser_reads_them(names: list[str]) -> None:
    text = "".join(names).encode("utf-8")
    message = b"type=SYSCALL msg=audit(1.1:1): key=x\x1d" + text
    fields = with_names({b"MESSAGE": message, b"HOST": b"h", b"0": b"stamp", b"1": b"1.1", b"2": b"1"})
    expected = {b"MESSAGE": message, b"HOST": b"h", b"0": message[:message.index(b"\x1d") + 1],
                b".orvik.audit-names": text, **kv_fields(text, b".auditd.")}
    assert {k: v for k, v in fields.items() if k not in priority_fields(13)} == expected
