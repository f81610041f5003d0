"""The native reader of syslog lines gives what message_lines.syslog_fields gives (itself held
equal to the installed syslog-ng field by field), under each reading a syslog-ng may take, on the
daemon-compared lines and on generated ones; read a block at a time, what it gives line by line."""

from __future__ import annotations

import random

import pytest
from hypothesis import given, settings, strategies as st

from syslog_ng_mod_orvik.log_files import read_line
from syslog_ng_mod_orvik.message_lines import LineError, Reading, syslog_fields
from syslog_ng_mod_orvik.mod_orvik_syslog_line import fields, read_lines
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


# --------------------------------------------------------------------------- a block at a time


def by_line(lines: list[bytes], start: int, file_template: bool, reading: Reading,
            groups: frozenset[bytes] | None = None) -> list[dict[bytes, bytes] | bytes]:
    """read_lines as log_files.read_line reads each line: up to the first not of the kind."""
    out: list[dict[bytes, bytes] | bytes] = []
    for line in lines[start:]:
        message = read_line(line.rstrip(b"\r\n"), 1, "file" if file_template else "syslog", HOST, reading)
        if message is None:
            break
        program = message.fields[b"PROGRAM"]
        out.append(message.fields if groups is None or program in groups else program)
    return out


def of_kind(lines: list[bytes], file_template: bool) -> list[bytes]:
    return [line for line in lines if by_line([line], 0, file_template, READINGS[0])]


ALL = [line.encode() for line in SYSLOG_LINES + GENERATED_SYSLOG + PACKAGED_SYSLOG]
BLOCK = of_kind(ALL, False)
FILE_BLOCK = of_kind([line[line.find(b">") + 1:] for line in ALL], True)


@pytest.mark.parametrize("reading", READINGS)
@pytest.mark.parametrize(("block", "file_template"), [(BLOCK, False), (FILE_BLOCK, True)])
def test_a_block_reads_as_its_lines(reading: Reading, block: list[bytes], file_template: bool) -> None:
    lines = [line + end for line, end in zip(block, [b"", b"\r", b"\r\n", b"\n"] * len(block))]
    expected = by_line(lines, 0, file_template, reading)
    # Every line of the kind, or the block would stop early and prove little.
    assert len(expected) == len(lines) > 100
    assert read_lines(lines, 0, HOST, reading.transport_fields, file_template, None) == expected
    groups = frozenset({b"sshd", b"kernel", b"nope"})
    assert read_lines(lines, 3, HOST, reading.transport_fields, file_template, groups) == \
        by_line(lines, 3, file_template, reading, groups)


@pytest.mark.parametrize(("lines", "start", "file_template", "count"), [
    ([b"<13>Nov 14 22:13:20 h p: a", b"<13>b", b"Nov 14 22:13:20 h p: c", b"<13>d"], 0, False, 2),
    ([b"<13>a", b"<12345>b"], 0, False, 1),
    ([b"<13>a", b"", b"<13>b"], 0, False, 1),
    ([b"<13>a", b"<abc>b", b"<13>c"], 2, False, 1),
    ([b"Nov 14 22:13:20 h p: a", b"2026-11-14T22:13:20.5Z h p: b", b"2026-11-14 22:13:20 h p: c"], 0, True, 2),
    ([b"Nov 14 22:13:20 h p: a", b"<13>Nov 14 22:13:20 h p: b"], 0, True, 1),
    # The file template's stamp ends in a blank; its zone is Z or +hh:mm, after digits of a fraction.
    ([b"2026-11-14T22:13:20+01:00 h p: a", b"2026-11-14T22:13:20Zh p: b"], 0, True, 1),
    ([b"2026-11-14T22:13:20.Z h p: a"], 0, True, 0),
    ([b"2026-11-14T22:13:20 h p: a"], 0, True, 0),
    ([b"Nov 14 22:13:20h p: a"], 0, True, 0),
    ([b"nov 14 22:13:20 h p: a"], 0, True, 0),
    ([b"type=EOE msg=audit(1.1:1):"], 0, False, 0),
    ([b"<13>a"], 5, False, 0),
])
def test_a_block_stops_at_the_first_line_of_another_kind(lines: list[bytes], start: int, file_template: bool,
                                                          count: int) -> None:
    read = read_lines(lines, start, HOST, False, file_template, None)
    assert len(read) == count
    assert read == by_line(lines, start, file_template, READINGS[0])


@settings(max_examples=2000, deadline=None)
@given(st.lists(st.lists(PIECES, max_size=12).map("".join), min_size=1, max_size=6), st.booleans(),
       st.sampled_from(READINGS))
def test_generated_blocks_read_as_their_lines(texts: list[str], file_template: bool, reading: Reading) -> None:
    # Lines that may or may not start with a file template's time stamp.
    lines = [(b"" if n % 2 else b"Nov 14 22:13:20 ") + text.encode() for n, text in enumerate(texts)]
    assert read_lines(lines, 0, HOST, reading.transport_fields, file_template, None) == \
        by_line(lines, 0, file_template, reading)


@pytest.mark.parametrize("args", [(), ([b"x"], 0, b"h", False, False), ((b"x",), 0, b"h", False, False, None),
                                  ([b"x"], "0", b"h", False, False, None), ([b"x"], 0, "h", False, False, None),
                                  ([b"x"], 0, b"h", 1, False, None), ([b"x"], 0, b"h", False, False, [b"p"])])
def test_block_arguments_are_checked(args: tuple[object, ...]) -> None:
    with pytest.raises(TypeError, match="takes a list of lines"):
        read_lines(*args)  # type: ignore[arg-type]


@pytest.mark.parametrize(("lines", "start", "error"), [([b"<13>a", "<13>b"], 0, TypeError),
                                                         ([b"<13>a"], -1, ValueError)])
def test_a_bad_line_or_start_is_refused(lines: list[object], start: int, error: type[Exception]) -> None:
    with pytest.raises(error):
        read_lines(lines, start, HOST, False, False, None)  # type: ignore[arg-type]
