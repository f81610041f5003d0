"""The audit messages the catalogue gets from lines of audit.log, as the package's syslog-ng
configuration makes them: the records of one event joined into one message with
``grouping-by()``, the records that come alone passed as they are, for readers that have an end
of input.

Every record gets its stamp ``audit(TIME:SERIAL)`` as ``.orvik.audit-time`` and
``.orvik.audit-serial`` (``.auditd.msg`` is not the stamp of a user-space record) and the record
before any U+001D as ``.orvik.audit-record``, which linux-audit-parser reads.  A record of the
types the kernel writes for one system call is held by its host, node and stamp until its event
ends: on its PROCTITLE record (the kernel's last; auditd writes no EOE to its file), on EOE where
a source carries it, at ``RECORD_LIMIT`` records, or, in the daemon, on its timeout; here the end
of input ends every event still open, in the order they opened.  The event leaves as a new
message with what ``joined_fields`` says, and every audit message then gets the names an
ENRICHED line resolved after its U+001D as ``.auditd.NAME`` fields.

Which lines are one event is decided natively (``mod_orvik_audit_join``): a month of audit log
is gigabytes.  An event's lines are read into fields when it ends.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Iterator
from typing import cast

from syslog_ng_mod_orvik.log_files import AUDIT_TRANSPORT, Message
from syslog_ng_mod_orvik.message_lines import (
    AUDIT_PREFIX,
    Reading,
    installed_or_refusing_reading,
    kv_fields,
    local_host_name,
)
from syslog_ng_mod_orvik.mod_orvik_audit_join import Join
from syslog_ng_mod_orvik.mod_orvik_audit_record import fields as record_reader
from syslog_ng_mod_orvik.mod_orvik_audit_record import log_line

__all__ = ["JOINED_TYPES", "ENDING_TYPES", "RECORD_LIMIT", "PATH_ITEMS", "EXECVE_ARGUMENTS", "AuditJoin",
           "joined_fields", "record_fields", "with_names"]

# The record types the kernel writes for one system call; every other type comes alone.
JOINED_TYPES = frozenset(
    b"SYSCALL EXECVE CWD PATH PROCTITLE SOCKADDR SOCKETCALL FD_PAIR OBJ_PID BPRM_FCAPS CAPSET MMAP IPC "
    b"IPC_SET_PERM MQ_OPEN MQ_SENDRECV MQ_NOTIFY MQ_GETSETATTR KERN_MODULE EOE".split())
ENDING_TYPES = frozenset((b"PROCTITLE", b"EOE"))
# No event holds more records: the next record of its stamp starts another.
RECORD_LIMIT = 128
# The PATH items and EXECVE arguments the joined message keeps.
PATH_ITEMS = 5
EXECVE_ARGUMENTS = 16

_STAMP = re.compile(rb"^(?:node=\S+ )?type=\S+ msg=audit\(([0-9]+\.[0-9]+):([0-9]+)\):")
_TIME, _SERIAL, _RECORD = b".orvik.audit-time", b".orvik.audit-serial", b".orvik.audit-record"
_NAMES = b".orvik.audit-names"
_SOCKADDR_TEXT = b".orvik.audit-sockaddr"
_TYPE = b".auditd.type"
_SEPARATOR = b"\x1d"
# What the configuration keeps of a SOCKADDR record's ENRICHED names.
_SADDR = re.compile(rb"^.*\x1dSADDR=(\{[^}]*\}).*$|^.*$")
_PATH_FIELDS = [(str(n).encode(), b".auditd.path.%d.name" % n, b".auditd.path.%d.nametype" % n)
                for n in range(PATH_ITEMS)]
_ARGUMENTS = [b".auditd.a%d" % n for n in range(EXECVE_ARGUMENTS)]
# syslog-ng's $(strip): ASCII blanks at either end.
_BLANKS = b" \t\n\r\x0b\x0c"
_GROUPS = (b"0", b"1", b"2")
# A key linux-audit-parser decodes from hex and kv-parser does not (message_lines._HEX_FIELDS),
# wherever the scanner could find one.
_HEXABLE_KEY = re.compile(rb"(?:^|[^A-Za-z0-9_.-])(?:name|proctitle|comm|dir|path|data|old|new|ocomm|a[0-9][A-Za-z0-9_.-]*) *=")


def _stamp(line: bytes) -> tuple[bytes, bytes, bytes] | None:
    """The stamp's match, its time and its serial."""
    found = _STAMP.match(line)
    return None if found is None else (found[0], found[1], found[2])


def record_fields(line: bytes, host: bytes, reading: Reading) -> dict[bytes, bytes] | None:
    """The fields of one line of audit.log as the configuration holds them before the join:
    linux-audit-parser's of the record before any U+001D, MESSAGE the whole line, the stamp and
    the record; None for a line without a stamp, which the configuration drops."""
    stamp = _stamp(line)
    fields = log_line(line, host)
    if stamp is None or fields is None:
        return None
    if reading.transport_fields:
        fields.update(AUDIT_TRANSPORT)
    fields[_TIME], fields[_SERIAL] = stamp[1], stamp[2]
    fields[_RECORD] = line.partition(_SEPARATOR)[0]
    # syslog-ng keeps the groups of the last expression that matched as the values 0, 1, 2, ...
    # of the message, which the catalogue sees like any other: here the stamp's.
    fields[b"0"], fields[b"1"], fields[b"2"] = stamp
    return fields


def joined_fields(lines: list[bytes], records: list[dict[bytes, bytes]]) -> dict[bytes, bytes]:
    """The one message of an event's lines and their records (linux-audit-parser's fields, as
    ``log_line`` gives them), in the order they came: the SYSCALL record's fields under their
    own names (the first record's, with no SYSCALL), and of the other records what the events
    log and the events read, each from the first record of its type."""
    firsts: dict[bytes, int] = {}
    items: dict[bytes, dict[bytes, bytes]] = {}
    for n, record in enumerate(records):
        kind = record.get(_TYPE, b"")
        if kind not in firsts:
            firsts[kind] = n
        if kind == b"PATH":
            items.setdefault(record.get(b".auditd.item", b""), record)
    at = firsts.get(b"SYSCALL", 0)
    line = lines[at]
    stamp = _stamp(line)
    assert stamp is not None  # the join holds only lines with their stamp
    # A new message: its host, the stamp, and the record that stands for the event, read
    # again by linux-audit-parser; the names in the table below where that record has none.
    # log_line's record holds besides its .auditd. fields only what the new message gets: the
    # host, the line as MESSAGE, user.notice.
    fields = dict(records[at])
    fields[_TIME], fields[_SERIAL] = stamp[1], stamp[2]
    fields[_RECORD] = line.partition(_SEPARATOR)[0]
    none: dict[bytes, bytes] = {}
    cwd = records[firsts[b"CWD"]] if b"CWD" in firsts else none
    proctitle = records[firsts[b"PROCTITLE"]] if b"PROCTITLE" in firsts else none
    execve = records[firsts[b"EXECVE"]] if b"EXECVE" in firsts else none
    sockaddr_at = firsts.get(b"SOCKADDR")
    text = lines[sockaddr_at] if sockaddr_at is not None else b""
    found = _SADDR.match(text)
    assert found is not None  # its second branch matches any line
    saddr = found[1] or b""
    table = {
        b".auditd.cwd": cwd.get(b".auditd.cwd", b""),
        # linux-audit-parser gives the arguments' NUL separators as tabs.
        b".auditd.proctitle": proctitle.get(b".auditd.proctitle", b"").replace(b"\t", b" "),
        b".auditd.execve.argc": execve.get(b".auditd.argc", b""),
        b".auditd.execve.args": (b" ".join([execve.get(a, b"") for a in _ARGUMENTS]).strip(_BLANKS)
                                 if execve else b""),
        b".auditd.sockaddr": records[sockaddr_at].get(b".auditd.saddr", b"") if sockaddr_at is not None else b"",
        _SOCKADDR_TEXT: saddr + text[found.end():],
    }
    for item, name, nametype in _PATH_FIELDS:
        path = items.get(item, none)
        table[name] = path.get(b".auditd.name", b"")
        table[nametype] = path.get(b".auditd.nametype", b"")
    if saddr:
        table[b".auditd.SADDR"] = saddr
    for key, value in table.items():
        fields.setdefault(key, value)
    # The groups of the match that cut the address out.
    fields[b"0"] = found[0]
    if found[1] is not None:
        fields[b"1"] = found[1]
    return fields


def with_names(fields: dict[bytes, bytes]) -> dict[bytes, bytes]:
    """The message with the names an ENRICHED line resolved after its U+001D."""
    message = fields.get(b"MESSAGE", b"")
    at = message.find(_SEPARATOR)
    if at >= 0:
        names = message[at + 1:]
        fields[_NAMES] = names
        # The groups of the match that cut them off.
        for group in _GROUPS:
            fields.pop(group, None)
        fields[b"0"] = message[:at + 1]
        if _HEXABLE_KEY.search(names):
            fields.update(kv_fields(names, AUDIT_PREFIX))
        else:
            # The names auditd resolves are upper-case: the native audit reader, whose decoding
            # reads only lower-case keys, reads them as kv-parser does, faster.
            fields.update(record_reader(names, fields.get(b"HOST", b"")))
            fields[b"MESSAGE"] = message
    return fields


class AuditJoin:
    """Lines of audit records in, messages out: a record that comes alone at once, the records
    of an event as one message when it ends.  Counts the records it joined and the events."""

    def __init__(self, local_host: bytes | None = None, reading: Reading | None = None) -> None:
        self.local_host = local_host_name() if local_host is None else local_host
        self.reading = installed_or_refusing_reading(reading)
        self._join = Join(JOINED_TYPES, ENDING_TYPES, RECORD_LIMIT)
        # Reader's per-line call: () for no record, None for a held one, else what is ready.
        self.add = self._join.add
        self.records = 0
        self.events = 0

    def _fields(self, line: bytes) -> dict[bytes, bytes]:
        fields = record_fields(line, self.local_host, self.reading)
        # The join holds only lines that start as records, which have their stamp.
        assert fields is not None
        return fields

    def messages(self, ready: Iterable[tuple[int, bytes] | tuple[tuple[int, ...], list[bytes]]]) -> Iterator[Message]:
        """The messages of what ``add`` or ``flush`` gave, in its order."""
        read, host = self._fields, self.local_host
        for numbers, lines in ready:
            if isinstance(numbers, int) and isinstance(lines, bytes):
                yield Message("audit", "audit", numbers, with_names(read(lines)))
            elif isinstance(numbers, tuple) and isinstance(lines, list):
                self.records += len(lines)
                self.events += 1
                # Lines the join held start as records, which log_line reads.
                records = cast("list[dict[bytes, bytes]]", [log_line(line, host) for line in lines])
                yield Message("audit", "audit", numbers[0], with_names(joined_fields(lines, records)), numbers=numbers)

    def flush(self) -> Iterator[Message]:
        """The events still open: the end of input ends them, oldest first."""
        return self.messages(self._join.flush())

    def lines(self, lines: Iterable[tuple[int, bytes]]) -> Iterator[tuple[int, Message | None]]:
        """(number, message) of numbered lines, records joined; None for a line that does not
        start as a record, which the configuration drops."""
        add, messages = self.add, self.messages
        for number, line in lines:
            ready = add(line, number)
            if isinstance(ready, list):
                for message in messages(ready):
                    yield message.number, message
            elif ready is not None:
                yield number, None
        for message in self.flush():
            yield message.number, message
