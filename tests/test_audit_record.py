"""The native reader of audit records gives what message_lines.audit_fields gives (itself held
equal to syslog-ng 3.38 field by field), on the same records and on generated ones."""

from __future__ import annotations

import random
import re

import pytest
from hypothesis import given, settings, strategies as st

from syslog_ng_mod_orvik.message_lines import audit_fields
from syslog_ng_mod_orvik.mod_orvik_audit_record import fields, log_line
from syslog_ng_mod_orvik.syslog_ng_probe import Reading
from test_message_lines import ACTIVITY_AUDIT, AUDIT_LINES, PACKAGED_AUDIT, generated_audit

HOST = b"web1"
# The reader gives a record's own fields; what a syslog-ng 4 adds to every message (TRANSPORT,
# MSGFORMAT) its caller adds, as the installed syslog-ng reads.
RECORD_ONLY = Reading(transport_fields=False, keeps_bad_priority=False)
LINES = AUDIT_LINES + PACKAGED_AUDIT + ACTIVITY_AUDIT + generated_audit(random.Random(7))


def test_every_record_of_the_daemon_comparison_reads_the_same() -> None:
    misses = [line for line in LINES if fields(line.encode(), HOST) != audit_fields(line, local_host=HOST, reading=RECORD_ONLY)]
    assert misses == []


# The characters that steer the scanner: blanks, quotes, escapes, '=', key characters, hex digits,
# NUL-encoding hex, bytes past ASCII.
PIECES = st.sampled_from(["type=SYSCALL msg=audit(1.1:1): ", " ", "  ", "=", '"', "'", "\\", "\\n", '\\"', "a0",
                          "a1", "name", "proctitle", "comm", "key", "k.e-y", "exe", "00", "20", "41", "C3A9", "C3",
                          "EDA080", "x", "\t", "\n", "é", "\x1d", "(null)", "F0908080", "F4908080"])


@settings(max_examples=3000, deadline=None)
@given(st.lists(PIECES, max_size=30))
def test_generated_records_read_the_same(pieces: list[str]) -> None:
    line = "".join(pieces).encode("utf-8")
    assert fields(line, HOST) == audit_fields(line, local_host=HOST, reading=RECORD_ONLY)


@settings(max_examples=1000, deadline=None)
@given(st.binary(max_size=200))
def test_any_bytes_read_the_same(line: bytes) -> None:
    assert fields(line, HOST) == audit_fields(line, local_host=HOST, reading=RECORD_ONLY)


@pytest.mark.parametrize("args", [(), ("x", b"h"), (b"x",), (b"x", "h"), (b"x", b"h", b"z")])
def test_arguments_are_two_bytes(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="two bytes arguments"):
        fields(*args)  # type: ignore[arg-type]


# How a line of audit.log starts, and what the daemon's configuration gives the parser of an
# ENRICHED one: the record before the U+001D, MESSAGE the whole line.
RECORD_START = re.compile(rb"(?:node=\S+ )?type=[A-Z0-9_]+ msg=audit\([0-9]+\.[0-9]+:[0-9]+\):(?: |$)")


def expected_log_line(line: bytes) -> dict[bytes, bytes] | None:
    if not RECORD_START.match(line):
        return None
    record, separator, _ = line.partition(b"\x1d")
    out = audit_fields(record, local_host=HOST, reading=RECORD_ONLY)
    if separator:
        out[b"MESSAGE"] = line
    return out


STARTS = st.sampled_from(["type=SYSCALL msg=audit(1.1:1):", "node=web1 ", "node= ", "node=a\tb ", "node=x", "type=",
                          "type=A_1", " msg=audit(", "1", ".", ":", "):", " ", "\x1d", "\n", "a=1", "é", "typo="])


@settings(max_examples=3000, deadline=None)
@given(st.lists(STARTS, max_size=14), st.lists(PIECES, max_size=10))
def test_log_lines_read_as_the_record_before_the_separator(start: list[str], rest: list[str]) -> None:
    line = ("".join(start) + "".join(rest)).encode("utf-8")
    assert log_line(line, HOST) == expected_log_line(line)


@pytest.mark.parametrize("line", [line.encode() for line in LINES] + [
    b"type=SYSCALL msg=audit(1.1:1): key=\"k\"\x1dARCH=x86_64 SYSCALL=openat", b"node=h type=X msg=audit(1.2:3):",
    b"node=h  type=X msg=audit(1.2:3): a=1", b"type=X msg=audit(1.2:3):a=1", b"type=x msg=audit(1.2:3): a=1"])
def test_log_lines_of_every_record_of_the_daemon_comparison(line: bytes) -> None:
    assert log_line(line, HOST) == expected_log_line(line)


@pytest.mark.parametrize("args", [(), ("x", b"h"), (b"x",), (b"x", b"h", b"z")])
def test_log_line_arguments_are_two_bytes(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="two bytes arguments"):
        log_line(*args)  # type: ignore[arg-type]
