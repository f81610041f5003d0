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
from typing import cast

from syslog_ng_mod_orvik.message_lines import LineError, local_host_name, priority_fields, syslog_fields
from syslog_ng_mod_orvik.mod_orvik_audit_record import fields as audit_record_fields

__all__ = ["KINDS", "FILE_NAME_FACILITIES", "InputKindError", "Message", "Reader", "file_name_facilities",
           "open_input", "read_line"]

KINDS = ("audit", "syslog", "file", "journal")
ENRICHED_SEPARATOR = b"\x1d"
JOURNAL_PREFIX = b".journald."

_AUDIT = re.compile(rb"(?:node=\S+ )?type=[A-Z0-9_]+ msg=audit\([0-9]+\.[0-9]+:[0-9]+\):(?: |$)")
_PRI = re.compile(rb"<[0-9]{1,4}>")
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
    # The time stamp as the line writes it, for lines that give no number of seconds.
    stamp: bytes = b""


def _audit(line: bytes, number: int, local_host: bytes) -> Message:
    record, separator, _ = line.partition(ENRICHED_SEPARATOR)
    # message_lines.audit_fields, natively: a month of audit log is gigabytes.
    fields = audit_record_fields(record, local_host)
    if separator:
        fields[b"MESSAGE"] = line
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


def read_line(line: bytes, number: int, kind: str | None = None, local_host: bytes | None = None) -> Message | None:
    """The message of one line (without its newline), or None when it is of none of the kinds
    (or not of ``kind``, when given)."""
    if local_host is None:
        local_host = local_host_name()
    if (kind is None or kind == "audit") and _AUDIT.match(line):
        return _audit(line, number, local_host)
    if kind is None or kind == "journal":
        if line[:1] == b"{":
            found = _journal(line, number, local_host)
            if found is not None or kind == "journal":
                return found
        elif kind == "journal":
            return None
    pri = _PRI.match(line) if kind is None or kind == "syslog" else None
    if pri is not None:
        try:
            fields = syslog_fields(line, local_host=local_host)
        except LineError:
            return None
        stamp = _FILE_STAMP.match(line, pri.end())
        return Message("syslog", "syslog", number, fields, stamp=b"" if stamp is None else stamp.group().rstrip())
    if kind is None or kind == "file":
        stamp = _FILE_STAMP.match(line)
        if stamp is not None:
            return Message("file", "syslog", number, syslog_fields(line, local_host=local_host), False, False,
                           stamp.group().rstrip())
    return None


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

    def __init__(self, stream: io.BufferedIOBase, kind: str | None = None, local_host: bytes | None = None) -> None:
        self.stream = stream
        self.kind = kind
        # syslog-ng's own name, asked once.
        self.local_host = local_host_name() if local_host is None else local_host
        self.unknown = 0
        self.first_unknown: int | None = None
        self.kinds: Counter[str] = Counter()

    def __iter__(self) -> Iterator[Message]:
        kind, local_host, kinds = self.kind, self.local_host, self.kinds
        for number, line in enumerate(self.stream, 1):
            line = line.rstrip(b"\r\n")
            if not line or line.isspace():
                continue
            message = read_line(line, number, kind, local_host)
            if message is None:
                self.unknown += 1
                if self.first_unknown is None:
                    self.first_unknown = number
                continue
            kinds[message.kind] += 1
            yield message

    @property
    def lines(self) -> int:
        """The lines read so far, blank ones left out."""
        return sum(self.kinds.values()) + self.unknown
