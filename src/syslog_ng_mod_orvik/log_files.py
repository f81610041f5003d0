"""Messages read from log files as they lie on a Debian host, with the fields syslog-ng gave them.

Four kinds of line, told apart by their content:

- ``audit``: an auditd record, RAW or ENRICHED (the resolved names after a U+001D separator,
  which the package's configuration strips from the copy linux-audit-parser reads; MESSAGE keeps
  them).  The daemon reads these with ``flags(no-parse)``, so their priority is user.notice and
  the file keeps everything the daemon saw.
- ``syslog``: a line with its ``<PRI>`` (a raw capture): read as syslog-ng's default parser reads it.
- ``file``: a line of syslog-ng's default file template (``$DATE $HOST $MSGHDR$MESSAGE``), as
  Debian's /var/log/auth.log and /var/log/syslog hold them: no priority.
- ``journal``: one entry of ``journalctl -o json``, with the fields syslog-ng's
  ``systemd-journal()`` source gives it (``journal_entries``).

Where a line does not keep its facility or level (``file`` lines), ``Message.facility_known``
and ``level_known`` say so; the fields then hold user.notice, as ``syslog_fields`` reads a line
without a priority, until the caller decides.
"""

from __future__ import annotations

import gzip
import io
import os
import re
import stat
from collections.abc import Iterator
from collections import Counter
from dataclasses import dataclass
from typing import TYPE_CHECKING, cast

from syslog_ng_mod_orvik.journal_entries import entry_fields
from syslog_ng_mod_orvik.message_lines import Reading, installed_or_refusing_reading, local_host_name
from syslog_ng_mod_orvik.mod_orvik_audit_record import log_line as audit_log_line
from syslog_ng_mod_orvik.mod_orvik_syslog_line import fields as syslog_line_fields, read_lines as syslog_read_lines

if TYPE_CHECKING:
    from syslog_ng_mod_orvik.audit_join import AuditJoin

__all__ = ["KINDS", "FILE_NAME_FACILITIES", "InputKindError", "Lines", "Message", "Reader", "file_name_facilities",
           "open_input", "read_line"]

KINDS = ("audit", "syslog", "file", "journal")

_PRI = re.compile(rb"<[0-9]{1,4}>")
# The first byte of each kind's lines: they share none, so it alone says which reader to try.
_LESS_THAN, _BRACE = 0x3C, 0x7B
_AUDIT_STARTS = frozenset(b"tn")
_BLANKS = frozenset(b" \t\n\r\x0b\x0c")
# What is read at a time: some thousands of lines, each block's split and read in one call each.
BLOCK_BYTES = 1 << 18
# Which lines a forced kind reads in blocks: (those with <PRI>, those of the file template).
_IN_BLOCKS = {None: (True, True), "syslog": (True, False), "file": (False, True)}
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
    # A journal entry's time, in microseconds since the epoch, and the fields journalctl left out.
    realtime: int | None = None
    left_out: tuple[str, ...] = ()
    # The lines of the records an audit event's message joins (empty for a message of one line).
    numbers: tuple[int, ...] = ()

    @property
    def stamp(self) -> bytes:
        """The time stamp as the line writes it, for lines that give no number of seconds."""
        found = _FILE_STAMP.match(self.line, self.stamp_at) if self.stamp_at >= 0 else None
        return b"" if found is None else found.group().rstrip()


@dataclass(slots=True)
class Lines:
    """A run of lines of one kind, ``syslog`` or ``file``, read in one native call: most of a
    syslog input.  ``read[i]`` holds the fields of ``lines[start + i]``, or its PROGRAM alone where
    that is none of the programs the reader was asked for (``Reader.blocks``)."""

    kind: str
    first: int
    lines: list[bytes]
    start: int
    read: list[dict[bytes, bytes] | bytes]

    def message(self, offset: int) -> Message:
        """The message of ``read[offset]``, which holds fields."""
        fields = self.read[offset]
        assert isinstance(fields, dict)
        line = self.lines[self.start + offset].rstrip(b"\r\n")
        if self.kind == "syslog":
            return Message("syslog", "syslog", self.first + offset, fields, True, True, line, line.index(b">") + 1)
        return Message("file", "syslog", self.first + offset, fields, False, False, line, 0)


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


def _journal(line: bytes, number: int, local_host: bytes, reading: Reading) -> Message | None:
    entry = entry_fields(line, local_host, reading)
    if entry is None:
        return None
    return Message("journal", "syslog", number, entry.fields, realtime=entry.realtime, left_out=entry.left_out)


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
        return _journal(line, number, local_host, reading) if kind in (None, "journal") else None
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
    """The messages of one input, read a block at a time; counts the messages of each kind and the
    lines of no known kind."""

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
        # Journal entries by the fields journalctl left out of them.
        self.left_out: Counter[str] = Counter()

    def __iter__(self) -> Iterator[Message]:
        for item in self.blocks():
            if isinstance(item, Lines):
                yield from (item.message(offset) for offset in range(len(item.read)))
            else:
                yield item

    def blocks(self, groups: frozenset[bytes] | None = None) -> Iterator[Lines | Message]:
        """The input's messages: runs of syslog or file lines as ``Lines``, each other one as a
        ``Message``.  With ``groups``, the lines of a program none of them names give their PROGRAM
        alone (a reader that counts them needs no more)."""
        kinds, local_host, transport = self.kinds, self.local_host, self.reading.transport_fields
        priority_lines, file_lines = _IN_BLOCKS.get(self.kind, (False, False))
        audit = self.kind in (None, "audit")
        audit_join = self.audit_join if audit else None
        read1 = self.stream.read1
        pending: list[bytes] = []
        number = 0
        while True:
            data = read1(BLOCK_BYTES)
            if data:
                pending.append(data)
                # A block ends at a newline: a line longer than a block is joined once, whole.
                if b"\n" not in data:
                    continue
                lines = b"".join(pending).split(b"\n")
                pending = [lines.pop()]
            else:
                tail = b"".join(pending)
                if not tail:
                    if audit_join is not None:
                        # The end of input ends every audit event still open.
                        yield from audit_join.flush()
                    return
                lines, pending = [tail], []
            start, end = 0, len(lines)
            while start < end:
                line = lines[start]
                first = line[0] if line else -1
                if first == _LESS_THAN or (file_lines and first not in _AUDIT_STARTS and first != _BRACE
                                           and first >= 0):
                    syslog = first == _LESS_THAN
                    run = (syslog_read_lines(lines, start, local_host, transport, not syslog, groups)
                           if (priority_lines if syslog else file_lines) else None)
                    if run:
                        kind = "syslog" if syslog else "file"
                        kinds[kind] += len(run)
                        yield Lines(kind, number + start + 1, lines, start, run)
                        start += len(run)
                        continue
                elif first in _AUDIT_STARTS and audit_join is not None:
                    ready = audit_join.add(line.rstrip(b"\r\n"), number + start + 1)
                    if ready is not None and not isinstance(ready, list):
                        pass  # not a record: read below
                    else:
                        # None: held in its event; a list: the lines of the events it ended.
                        kinds["audit"] += 1
                        if ready is not None:
                            yield from audit_join.messages(ready)
                        start += 1
                        continue
                elif first in _AUDIT_STARTS and audit:
                    # _audit, without the call: most lines of an audit log.
                    fields = audit_log_line(line.rstrip(b"\r\n"), local_host)
                    if fields is not None:
                        if transport:
                            fields.update(AUDIT_TRANSPORT)
                        kinds["audit"] += 1
                        yield Message("audit", "audit", number + start + 1, fields)
                        start += 1
                        continue
                message = self._line(line.rstrip(b"\r\n"), number + start + 1)
                if message is not None:
                    yield message
                start += 1
            number += end

    def _line(self, line: bytes, number: int) -> Message | None:
        """The message of a line not read above, or None (counted where it is of no known kind)."""
        if not line or line[0] in _BLANKS and line.isspace():
            return None
        message = read_line(line, number, self.kind, self.local_host, self.reading)
        if message is None:
            self.unknown += 1
            if self.first_unknown is None:
                self.first_unknown = number
            return None
        self.kinds[message.kind] += 1
        self.left_out.update(message.left_out)
        return message

    @property
    def lines(self) -> int:
        """The lines read so far, blank ones left out."""
        return sum(self.kinds.values()) + self.unknown
