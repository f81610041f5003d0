"""Messages read from log files as they lie on a Debian host, with the fields syslog-ng gave them.

Four kinds of line, told apart by their content:

- ``audit``: an auditd record, RAW or ENRICHED (the resolved names after a U+001D separator,
  which the package's configuration strips from the copy linux-audit-parser reads; MESSAGE keeps
  them).  The daemon reads these with ``flags(no-parse)``, so their priority is user.notice and
  the file keeps everything the daemon saw.
- ``syslog``: a line with its ``<PRI>`` (a raw capture): read as syslog-ng's default parser reads it.
- ``file``: a line of syslog-ng's default file template (``$DATE $HOST $MSGHDR$MESSAGE``), as
  Debian's /var/log/auth.log and /var/log/syslog hold them: no priority.
- ``journal``: one entry of ``journalctl -o json``, mapped as syslog-ng's ``systemd-journal()``
  source maps it: MESSAGE, HOST from _HOSTNAME, PID from _PID, PROGRAM from SYSLOG_IDENTIFIER
  (else _COMM), the priority from PRIORITY and SYSLOG_FACILITY, every field as ``.journald.NAME``.

Where a line does not keep its facility or level (``file`` lines; a journal entry without
SYSLOG_FACILITY or PRIORITY), ``Message.facility_known`` and ``level_known`` say so; the fields
then hold user.notice, as ``syslog_fields`` reads a line without a priority, until the caller
decides.
"""

from __future__ import annotations

import gzip
import io
import json
import os
import re
import stat
from collections.abc import Iterator
from collections import Counter
from dataclasses import dataclass
from typing import TYPE_CHECKING, cast

from syslog_ng_mod_orvik.message_lines import Reading, installed_or_refusing_reading, local_host_name, priority_fields
from syslog_ng_mod_orvik.mod_orvik_audit_record import log_line as audit_log_line
from syslog_ng_mod_orvik.mod_orvik_syslog_line import fields as syslog_line_fields

if TYPE_CHECKING:
    from syslog_ng_mod_orvik.audit_join import AuditJoin

__all__ = ["KINDS", "FILE_NAME_FACILITIES", "InputKindError", "Message", "Reader", "file_name_facilities",
           "open_input", "read_line"]

KINDS = ("audit", "syslog", "file", "journal")
JOURNAL_PREFIX = b".journald."

_PRI = re.compile(rb"<[0-9]{1,4}>")
# The first byte of each kind's lines: they share none, so it alone says which reader to try.
_LESS_THAN, _BRACE = 0x3C, 0x7B
_AUDIT_STARTS = frozenset(b"tn")
_BLANKS = frozenset(b" \t\n\r\x0b\x0c")
# What syslog-ng 4 adds to a record read with flags(no-parse).
AUDIT_TRANSPORT = {b"TRANSPORT": b"local+file", b"MSGFORMAT": b"raw"}
# syslog-ng's default file template starts with $DATE (BSD), or $ISODATE where ts-format(iso).
_FILE_STAMP = re.compile(rb"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
                         rb"|[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?(?:Z|[+-][0-9]{2}:[0-9]{2}) ")

# What Debian 12's stock /etc/syslog-ng/syslog-ng.conf sends to each file, by facility: the
# facilities a line of that file may have had.  f_syslog3 (/var/log/syslog) only rules some out,
# f_messages likewise; those files leave the facility open.
_ALL = ("kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron", "authpriv", "ftp",
        "ntp", "security", "console", "solaris-cron", "local0", "local1", "local2", "local3", "local4",
        "local5", "local6", "local7")
FILE_NAME_FACILITIES: dict[str, tuple[str, ...]] = {
    "auth.log": ("auth", "authpriv"),
    "kern.log": ("kern",),
    "mail.log": ("mail",),
    "mail.err": ("mail",),
    "mail.warn": ("mail",),
    "mail.info": ("mail",),
    "cron.log": ("cron",),
    "daemon.log": ("daemon",),
    "user.log": ("user",),
    "lpr.log": ("lpr",),
    "uucp.log": ("uucp",),
    "syslog": tuple(f for f in _ALL if f not in ("auth", "authpriv", "mail")),
    "messages": tuple(f for f in _ALL if f not in ("auth", "authpriv", "cron", "daemon", "mail", "news")),
}


class InputKindError(ValueError):
    """An input in which no line is of a known kind."""


def file_name_facilities(path: str) -> tuple[str, ...] | None:
    """The facilities Debian's stock configuration writes to a file of this name (rotations,
    ``.1`` and ``.2.gz``, included); None when the name says nothing."""
    name = os.path.basename(path)
    name = re.sub(r"(?:\.[0-9]+)?(?:\.gz)?$", "", name)
    return FILE_NAME_FACILITIES.get(name)


@dataclass(slots=True)
class Message:
    """One message as syslog-ng would hold it, and what its line did not keep."""

    kind: str
    message_type: str
    number: int
    fields: dict[bytes, bytes]
    facility_known: bool = True
    level_known: bool = True
    # The line, and where a time stamp of syslog-ng's file template may stand in it (-1: none
    # looked for): read only for the messages shown, which are few.
    line: bytes = b""
    stamp_at: int = -1
    # The lines of the records an audit event's message joins (empty for a message of one line).
    numbers: tuple[int, ...] = ()

    @property
    def stamp(self) -> bytes:
        """The time stamp as the line writes it, for lines that give no number of seconds."""
        found = _FILE_STAMP.match(self.line, self.stamp_at) if self.stamp_at >= 0 else None
        return b"" if found is None else found.group().rstrip()


def _audit(line: bytes, number: int, local_host: bytes, reading: Reading) -> Message | None:
    """An audit record, RAW or ENRICHED, or None."""
    # message_lines.audit_fields of the record before any U+001D, natively: a month of audit log
    # is gigabytes.
    fields = audit_log_line(line, local_host)
    if fields is None:
        return None
    if reading.transport_fields:
        fields.update(AUDIT_TRANSPORT)
    return Message("audit", "audit", number, fields)


def _journal_value(value: object) -> bytes | None:
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    # journalctl writes a value that is not text as an array of byte values, and a field given
    # more than once as an array of those values: syslog-ng keeps the last.
    if isinstance(value, list) and value and all(isinstance(v, int) for v in value):
        try:
            return bytes(value)
        except ValueError:
            return None
    if isinstance(value, list) and value:
        return _journal_value(value[-1])
    return None


def _journal(line: bytes, number: int, local_host: bytes) -> Message | None:
    try:
        entry = json.loads(line)
    except ValueError:
        return None
    if not isinstance(entry, dict) or "MESSAGE" not in entry and "__CURSOR" not in entry:
        return None
    values = {key.encode("utf-8", "surrogateescape"): _journal_value(value) for key, value in entry.items()}
    fields: dict[bytes, bytes] = {JOURNAL_PREFIX + key: value for key, value in values.items() if value is not None}
    fields[b"MESSAGE"] = values.get(b"MESSAGE") or b""
    host = values.get(b"_HOSTNAME")
    fields[b"HOST"] = host if host else local_host
    program = values.get(b"SYSLOG_IDENTIFIER") or values.get(b"_COMM")
    if program:
        fields[b"PROGRAM"] = program
    pid = values.get(b"_PID")
    if pid:
        fields[b"PID"] = pid
    facility = values.get(b"SYSLOG_FACILITY")
    level = values.get(b"PRIORITY")
    facility_known = facility is not None and facility.isdigit()
    level_known = level is not None and level.isdigit()
    pri = ((int(facility) & 0x7F) << 3 if facility_known and facility else 8) | (int(level) & 7 if level_known and level else 5)
    fields.update(priority_fields(pri))
    return Message("journal", "syslog", number, fields, facility_known, level_known)


def _syslog(line: bytes, number: int, local_host: bytes, reading: Reading) -> Message | None:
    """A line with its <PRI>; None where syslog-ng refuses it, or where it has no <PRI>."""
    pri = _PRI.match(line)
    # message_lines.syslog_fields, natively: a syslog file of a busy host is gigabytes.
    fields = None if pri is None else syslog_line_fields(line, local_host, reading.transport_fields,
                                                         reading.keeps_bad_priority)
    return None if fields is None else Message("syslog", "syslog", number, fields, True, True, line, pri.end())  # type: ignore[union-attr]


def _file(line: bytes, number: int, local_host: bytes, reading: Reading) -> Message | None:
    """A line of syslog-ng's file template, or None."""
    if _FILE_STAMP.match(line) is None:
        return None
    fields = syslog_line_fields(line, local_host, reading.transport_fields, reading.keeps_bad_priority)
    # A line without <PRI> is never refused.
    assert fields is not None
    return Message("file", "syslog", number, fields, False, False, line, 0)


def read_line(line: bytes, number: int, kind: str | None = None, local_host: bytes | None = None,
              reading: Reading | None = None) -> Message | None:
    """The message of one line (without its newline), or None when it is of none of the kinds
    (or not of ``kind``, when given)."""
    if local_host is None:
        local_host = local_host_name()
    reading = installed_or_refusing_reading(reading)
    first = line[0] if line else -1
    if first in _AUDIT_STARTS:
        return _audit(line, number, local_host, reading) if kind in (None, "audit") else None
    if first == _BRACE:
        return _journal(line, number, local_host) if kind in (None, "journal") else None
    if first == _LESS_THAN:
        return _syslog(line, number, local_host, reading) if kind in (None, "syslog") else None
    return _file(line, number, local_host, reading) if kind in (None, "file") else None


def open_input(path: str) -> tuple[io.BufferedIOBase, int | None]:
    """The input's bytes, uncompressed when gzip's magic starts them, and its size on disk (None
    for standard input or anything that is not a regular file).  ``-`` is standard input."""
    # A large buffer: a month of audit log is gigabytes.
    if path == "-":
        raw = cast(io.BufferedReader, os.fdopen(os.dup(0), "rb", buffering=1 << 20))
    else:
        raw = cast(io.BufferedReader, open(path, "rb", buffering=1 << 20))  # noqa: SIM115 - handed to the caller
    try:
        st = os.fstat(raw.fileno())
        size = st.st_size if path != "-" and stat.S_ISREG(st.st_mode) else None
        if raw.peek(2)[:2] == b"\x1f\x8b":
            return gzip.GzipFile(fileobj=raw, mode="rb"), size
        return raw, size
    except BaseException:
        raw.close()
        raise


class Reader:
    """The messages of one input, line by line; counts the lines of no known kind and the bytes
    read so far (of the file on disk, for a compressed one)."""

    def __init__(self, stream: io.BufferedIOBase, kind: str | None = None, local_host: bytes | None = None,
                 reading: Reading | None = None, audit_join: AuditJoin | None = None) -> None:
        self.stream = stream
        # Where the records of one audit event become one message; None: a message a record.
        self.audit_join = audit_join
        self.kind = kind
        # How the installed syslog-ng reads lines, asked once.
        self.reading = installed_or_refusing_reading(reading)
        # syslog-ng's own name, asked once.
        self.local_host = local_host_name() if local_host is None else local_host
        self.unknown = 0
        self.first_unknown: int | None = None
        self.kinds: Counter[str] = Counter()

    def __iter__(self) -> Iterator[Message]:
        kind, local_host, kinds, reading = self.kind, self.local_host, self.kinds, self.reading
        # Audit records and <PRI> lines, most of a large input, are read here without a call
        # through read_line.
        audit = kind in (None, "audit")
        syslog = kind in (None, "syslog")
        transport, keeps = reading.transport_fields, reading.keeps_bad_priority
        audit_join = self.audit_join if audit else None
        for number, line in enumerate(self.stream, 1):
            line = line.rstrip(b"\r\n")
            if not line:
                continue
            first = line[0]
            if first == _LESS_THAN and syslog:
                # _syslog, without the call or the pattern: most lines of a syslog input.  The
                # first '>' closes a <PRI> of one to four digits where digits alone come before it.
                close = line.find(b">", 1, 6)
                fields = (syslog_line_fields(line, local_host, transport, keeps)
                          if close > 1 and line[1:close].isdigit() else None)
                if fields is not None:
                    kinds["syslog"] += 1
                    yield Message("syslog", "syslog", number, fields, True, True, line, close + 1)
                    continue
                message = None
            elif first in _AUDIT_STARTS and audit_join is not None:
                ready = audit_join.add(line, number)
                if ready is None:
                    # Held in its event.
                    kinds["audit"] += 1
                    continue
                if isinstance(ready, list):
                    kinds["audit"] += 1
                    yield from audit_join.messages(ready)
                    continue
                message = None
            elif first in _AUDIT_STARTS and audit:
                # _audit, without the call: most lines of an audit log.
                fields = audit_log_line(line, local_host)
                if fields is not None:
                    if transport:
                        fields.update(AUDIT_TRANSPORT)
                    kinds["audit"] += 1
                    yield Message("audit", "audit", number, fields)
                    continue
                message = None
            elif first in _BLANKS and line.isspace():
                continue
            else:
                message = read_line(line, number, kind, local_host, reading)
            if message is None:
                self.unknown += 1
                if self.first_unknown is None:
                    self.first_unknown = number
                continue
            kinds[message.kind] += 1
            yield message
        if audit_join is not None:
            # The end of input ends every audit event still open.
            yield from audit_join.flush()

    @property
    def lines(self) -> int:
        """The lines read so far, blank ones left out."""
        return sum(self.kinds.values()) + self.unknown
