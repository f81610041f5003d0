"""Entries of ``journalctl -o json`` with the fields syslog-ng's ``systemd-journal()`` source gives
the same entries read from the journal.

The source sets each of an entry's fields as ``.journald.NAME`` (the default prefix()), its value
cut to max-field-size() (64 KiB), and as it goes MESSAGE from MESSAGE, HOST from _HOSTNAME, PID
from _PID (SYSLOG_PID is only ``.journald.SYSLOG_PID``), and the priority from SYSLOG_FACILITY and
PRIORITY, each read as C's atoi reads it, over the source's default of local0.notice; then
PROGRAM from SYSLOG_IDENTIFIER, or _COMM where that is empty or missing.  A field given more
than once is set once for each value: the last one stays.  syslog-ng 4 adds TRANSPORT
"local+journal" and takes each value whole; 3.x takes a value as a C string, up to its first
NUL byte.  journalctl's own fields (__CURSOR, __REALTIME_TIMESTAMP, ...) are no fields of the
entry: the source does not see them.

journalctl writes a value that is not printable UTF-8 as an array of its bytes, a field given
more than once as an array of its values, and, without --all, a value over 4096 bytes as null:
what the daemon read there, the file does not tell (``Entry.left_out``).
"""

from __future__ import annotations

import json
import re
from dataclasses import dataclass

from syslog_ng_mod_orvik.message_lines import priority_fields
from syslog_ng_mod_orvik.syslog_ng_probe import Reading

__all__ = ["DEFAULT_PRI", "MAX_FIELD_SIZE", "PREFIX", "Entry", "entry_fields"]

PREFIX = b".journald."
MAX_FIELD_SIZE = 64 * 1024
# local0.notice: what the source gives an entry without SYSLOG_FACILITY or PRIORITY.
DEFAULT_PRI = 16 * 8 + 5
_ATOI = re.compile(rb"[ \t\n\v\f\r]*([+-]?[0-9]+)")


@dataclass(slots=True)
class Entry:
    """One entry's fields, its time (microseconds since the epoch, None where journalctl does not
    say) and the names of the fields whose values journalctl left out."""

    fields: dict[bytes, bytes]
    realtime: int | None
    left_out: tuple[str, ...]


def _atoi(value: bytes) -> int:
    found = _ATOI.match(value)
    return int(found.group(1)) if found else 0


def _values(value: object) -> list[bytes | None] | None:
    """A field's values as journalctl writes them, in order (None for one left out); None for a
    value journalctl does not write."""
    if isinstance(value, str):
        return [value.encode("utf-8", "surrogateescape")]
    if value is None:
        return [None]
    if isinstance(value, list) and value and all(isinstance(v, int) and not isinstance(v, bool) for v in value):
        try:
            return [bytes(value)]
        except ValueError:
            return None
    if isinstance(value, list) and value:
        out: list[bytes | None] = []
        for each in value:
            one = _values(each)
            # An array of arrays of values is no field of journalctl's.
            if one is None or len(one) != 1:
                return None
            out += one
        return out
    return None


def entry_fields(line: bytes, local_host: bytes, reading: Reading) -> Entry | None:
    """The fields of one line of ``journalctl -o json``; None for a line that is no entry."""
    try:
        entry = json.loads(line)
    except ValueError:
        return None
    if not isinstance(entry, dict) or "MESSAGE" not in entry and "__CURSOR" not in entry:
        return None
    fields: dict[bytes, bytes] = {}
    own: dict[bytes, bytes] = {}
    left_out: list[str] = []
    pri = DEFAULT_PRI
    for name, value in entry.items():
        values = _values(value)
        if values is None:
            return None
        if name.startswith("__"):
            continue
        key = name.encode("utf-8", "surrogateescape")
        for each in values:
            if each is None:
                left_out.append(name)
                continue
            if not reading.transport_fields:
                each = each.split(b"\0", 1)[0]
            each = each[:MAX_FIELD_SIZE]
            fields[PREFIX + key] = own[key] = each
            if key == b"SYSLOG_FACILITY":
                pri = ((pri & 7) | _atoi(each) << 3) & 0xFFFF
            elif key == b"PRIORITY":
                pri = ((pri & ~7) | _atoi(each)) & 0xFFFF
    fields[b"MESSAGE"] = own.get(b"MESSAGE", b"")
    fields[b"HOST"] = own.get(b"_HOSTNAME") or local_host
    if b"_PID" in own:
        fields[b"PID"] = own[b"_PID"]
    fields[b"PROGRAM"] = own.get(b"SYSLOG_IDENTIFIER") or own.get(b"_COMM", b"")
    fields.update(priority_fields(pri))
    if reading.transport_fields:
        fields[b"TRANSPORT"] = b"local+journal"
    realtime = entry.get("__REALTIME_TIMESTAMP")
    return Entry(fields, int(realtime) if isinstance(realtime, str) and realtime.isdigit() else None,
                 tuple(dict.fromkeys(left_out)))
