"""The native reader of syslog lines gives what message_lines.syslog_fields gives (itself held
equal to the installed syslog-ng field by field), under each reading a syslog-ng may take, on the
daemon-compared lines and on generated ones."""

from __future__ import annotations

import random

import pytest
from hypothesis import given, settings, strategies as st

from syslog_ng_mod_orvik.message_lines import LineError, Reading, syslog_fields
from syslog_ng_mod_orvik.mod_orvik_syslog_line import fields
from test_message_lines import GENERATED_SYSLOG, PACKAGED_SYSLOG, REFUSED, SYSLOG_LINES, generated_syslog

HOST = b"web1"
READINGS = [Reading(transport_fields=t, keeps_bad_priority=k) for t in (False, True) for k in (False, True)]
LINES = SYSLOG_LINES + REFUSED + GENERATED_SYSLOG + PACKAGED_SYSLOG + generated_syslog(random.Random(7))


def expected(line: bytes, reading: Reading) -> dict[bytes, bytes] | None:
    try:
        return syslog_fields(line, local_host=HOST, reading=reading)
    except LineError:
        return None


def native(line: bytes, reading: Reading) -> dict[bytes, bytes] | None:
    return fields(line, HOST, reading.transport_fields, reading.keeps_bad_priority)


@pytest.mark.parametrize("reading", READINGS)
def test_every_line_of_the_daemon_comparison_reads_the_same(reading: Reading) -> None:
    misses = [line for line in LINES if native(line.encode(), reading) != expected(line.encode(), reading)]
    assert misses == []
    # Same pairs, and in the same order.
    assert [list(native(line.encode(), reading) or {}) for line in LINES] == \
           [list(expected(line.encode(), reading) or {}) for line in LINES]


def test_a_refused_line_is_none_only_where_the_reading_refuses() -> None:
    assert native(b"<abc>x", READINGS[0]) is None
    kept = native(b"<abc>x", Reading(transport_fields=True, keeps_bad_priority=True))
    assert kept is not None and kept[b"MESSAGE"] == b"<abc>x" and kept[b"TRANSPORT"] == b"local+file"


# The characters that steer the reader: priorities, digits, blanks, colons, brackets, month names
# in both cases, time stamp pieces, hex digits, bytes past ASCII.
PIECES = st.sampled_from(["<", ">", "<13>", "<0>", "<65549>", "<99999999999>", "0", "12", "2026", "1234", ":", ": ",
                          " ", "  ", "[", "]", "Nov", "nov", "NOV", "Xyz", "Nov 14 ", "Nov  4 ", "22:13:20",
                          ".", ".5", "-", "T", "Z", "+01:00", "2026-11-14", "fe80", "abcd", "::1", "web1", "sshd",
                          "\t", "é", "\x1d", "\n", "x" * 254, "h"])


@settings(max_examples=3000, deadline=None)
@given(st.lists(PIECES, max_size=24), st.sampled_from(READINGS))
def test_generated_lines_read_the_same(pieces: list[str], reading: Reading) -> None:
    line = "".join(pieces).encode("utf-8")
    assert native(line, reading) == expected(line, reading)


@settings(max_examples=1000, deadline=None)
@given(st.binary(max_size=120), st.sampled_from(READINGS))
def test_any_bytes_read_the_same(line: bytes, reading: Reading) -> None:
    assert native(line, reading) == expected(line, reading)


@pytest.mark.parametrize("args", [(), (b"x", b"h", False), ("x", b"h", False, False), (b"x", "h", False, False),
                                  (b"x", b"h", 0, False), (b"x", b"h", False, None), (b"x", b"h", True, True, 1)])
def test_arguments_are_checked(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="takes the line and the host name"):
        fields(*args)  # type: ignore[arg-type]
