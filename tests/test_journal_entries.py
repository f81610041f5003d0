"""Entries of ``journalctl -o json`` read into the fields syslog-ng's systemd-journal() source gives
them: a table of entries as journalctl writes them, under the reading of syslog-ng 3 and 4."""

from __future__ import annotations

import json

import pytest

from syslog_ng_mod_orvik.journal_entries import MAX_FIELD_SIZE, entry_fields
from syslog_ng_mod_orvik.message_lines import Reading

SYSLOG_NG_3 = Reading(transport_fields=False, keeps_bad_priority=False)
SYSLOG_NG_4 = Reading(transport_fields=True, keeps_bad_priority=True)
ENTRY = {"__CURSOR": "s=1;i=2", "__REALTIME_TIMESTAMP": "1766565000101000", "__MONOTONIC_TIMESTAMP": "5",
         "_BOOT_ID": "b0", "PRIORITY": "6", "SYSLOG_FACILITY": "10", "SYSLOG_IDENTIFIER": "sshd",
         "SYSLOG_PID": "2100", "_PID": "2101", "_COMM": "sshd-session", "_HOSTNAME": "web1",
         "MESSAGE": "Failed password for root from 198.51.100.7 port 40022 ssh2"}


def read(entry: dict[str, object], reading: Reading = SYSLOG_NG_3) -> dict[bytes, bytes]:
    read = entry_fields(json.dumps(entry).encode(), b"here", reading)
    assert read is not None
    return read.fields


def test_an_entry_gives_the_sources_fields_and_every_field_under_the_prefix() -> None:
    fields = read(ENTRY)
    assert {k: v for k, v in fields.items() if not k.startswith(b".journald.")} == {
        b"MESSAGE": ENTRY["MESSAGE"].encode(), b"HOST": b"web1", b"PID": b"2101", b"PROGRAM": b"sshd",
        b"FACILITY": b"authpriv", b"LEVEL": b"info", b"FACILITY_NUM": b"10", b"LEVEL_NUM": b"6", b"PRI": b"86"}
    # journalctl's own fields are no fields of the entry.
    assert {k for k in fields if k.startswith(b".journald.")} == {
        b".journald." + name.encode() for name in ENTRY if not name.startswith("__")}
    assert fields[b".journald.SYSLOG_PID"] == b"2100" and fields[b".journald._COMM"] == b"sshd-session"
    assert read(ENTRY, SYSLOG_NG_4) == {**fields, b"TRANSPORT": b"local+journal"}


@pytest.mark.parametrize(("changes", "expected"), [
    # Without SYSLOG_FACILITY or PRIORITY: the source's default, local0.notice.
    ({"SYSLOG_FACILITY": None}, {b"FACILITY": b"local0", b"LEVEL": b"info", b"PRI": b"134"}),
    ({"PRIORITY": None}, {b"FACILITY": b"authpriv", b"LEVEL": b"notice", b"PRI": b"85"}),
    ({"SYSLOG_FACILITY": None, "PRIORITY": None}, {b"FACILITY": b"local0", b"LEVEL": b"notice", b"PRI": b"133"}),
    # Read as atoi reads them: a leading number, else 0; a level past 7 spills into the facility.
    ({"SYSLOG_FACILITY": "abc"}, {b"FACILITY": b"kern", b"PRI": b"6"}),
    ({"SYSLOG_FACILITY": " 4x", "PRIORITY": "+3"}, {b"FACILITY": b"auth", b"LEVEL": b"err", b"PRI": b"35"}),
    ({"SYSLOG_FACILITY": None, "PRIORITY": "9"}, {b"FACILITY": b"local1", b"LEVEL": b"alert", b"PRI": b"137"}),
    # Each in the entry's order: a later SYSLOG_FACILITY sets the facility whatever came before.
    ({"PRIORITY": "9"}, {b"FACILITY": b"authpriv", b"LEVEL": b"alert", b"PRI": b"81"}),
    # PROGRAM: SYSLOG_IDENTIFIER, else _COMM, where it is missing or empty; else empty.
    ({"SYSLOG_IDENTIFIER": None}, {b"PROGRAM": b"sshd-session"}),
    ({"SYSLOG_IDENTIFIER": ""}, {b"PROGRAM": b"sshd-session", b".journald.SYSLOG_IDENTIFIER": b""}),
    ({"SYSLOG_IDENTIFIER": None, "_COMM": None}, {b"PROGRAM": b""}),
    # PID from _PID alone; HOST the local host where the entry names none.
    ({"_PID": None}, {b"PID": None, b".journald.SYSLOG_PID": b"2100"}),
    ({"_HOSTNAME": None}, {b"HOST": b"here"}),
    # No MESSAGE: an empty one.
    ({"MESSAGE": None}, {b"MESSAGE": b"", b".journald.MESSAGE": None}),
    # A value that is not printable UTF-8 comes as its bytes; several values as an array, the last kept.
    ({"MESSAGE": [27, 91, 49, 109, 0xFF, 104, 105]}, {b"MESSAGE": b"\x1b[1m\xffhi"}),
    ({"MESSAGE": "line one\nline two\n\tindented"}, {b"MESSAGE": b"line one\nline two\n\tindented"}),
    ({"SYSLOG_IDENTIFIER": ["first", "sudo"]}, {b"PROGRAM": b"sudo", b".journald.SYSLOG_IDENTIFIER": b"sudo"}),
    ({"MESSAGE": ["text", [104, 0xC3]]}, {b"MESSAGE": b"h\xc3"}),
    ({"PRIORITY": ["3", "4"]}, {b"LEVEL": b"warning"}),
    # A value is cut to max-field-size(), the fields read from it too.
    ({"MESSAGE": "x" * (MAX_FIELD_SIZE + 10)}, {b"MESSAGE": b"x" * MAX_FIELD_SIZE}),
])
def test_the_table_of_entries(changes: dict[str, object], expected: dict[bytes, bytes | None]) -> None:
    entry = {k: v for k, v in {**ENTRY, **changes}.items() if v is not None or k not in changes}
    fields = read(entry)
    assert {k: fields.get(k) for k in expected} == expected


@pytest.mark.parametrize(("reading", "message"), [(SYSLOG_NG_3, b"before"), (SYSLOG_NG_4, b"before\0after")])
def test_a_nul_byte_ends_a_value_in_syslog_ng_3_only(reading: Reading, message: bytes) -> None:
    fields = read({**ENTRY, "MESSAGE": list(b"before\0after"), "_COMM": list(b"a\0b")}, reading)
    assert fields[b"MESSAGE"] == fields[b".journald.MESSAGE"] == message
    assert fields[b".journald._COMM"] == (b"a" if reading is SYSLOG_NG_3 else b"a\0b")


def test_a_value_journalctl_left_out_is_named_and_not_guessed() -> None:
    entry = entry_fields(json.dumps({**ENTRY, "MESSAGE": None, "_CMDLINE": None, "CODE_FILE": [None, "x.c"]}).encode(),
                         b"here", SYSLOG_NG_3)
    assert entry is not None
    assert entry.left_out == ("MESSAGE", "_CMDLINE", "CODE_FILE")
    assert entry.fields[b"MESSAGE"] == b"" and b".journald.MESSAGE" not in entry.fields
    assert entry.fields[b".journald.CODE_FILE"] == b"x.c"
    assert entry.realtime == 1766565000101000


@pytest.mark.parametrize("line", [
    b"[1, 2]", b'"MESSAGE"', b'{"PRIORITY": "3"}', b'{"MESSAGE": {"a": 1}}', b'{"MESSAGE": 5}',
    b'{"MESSAGE": [true, 1]}', b'{"MESSAGE": [256]}', b'{"MESSAGE": [[1, [2]]]}', b'{"MESSAGE": []}',
    b'{"MESSAGE": "a"', b'{"MESSAGE": "\xff"}',
])
def test_a_line_that_is_no_entry(line: bytes) -> None:
    assert entry_fields(line, b"here", SYSLOG_NG_3) is None
