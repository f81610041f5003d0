"""The records of one audit event joined into one message, as the package's syslog-ng
configuration joins them with ``grouping-by()``, for readers that have an end of input.

A record enters an event by its host and its ``audit(TIME:SERIAL)`` stamp, read from the line
(user-space records hold other text in ``.auditd.msg``).  The event ends on its PROCTITLE record
(the kernel's last of a syscall event: auditd writes no EOE to its file), on EOE where a source
carries it, or when no record of it came for ``TIMEOUT`` seconds.  The daemon times out on its
clock; here the clock is the records' own time, so a log read long after it was written ends
its events as the daemon did when it read them live, and the end of input ends every event
still open, oldest first.  Records of the types that come alone pass at once, as they are.

Which lines are one event is decided natively (``mod_orvik_audit_join``): a month of audit log
is gigabytes.  An event's lines are read into fields when it ends, and joined here.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator

from syslog_ng_mod_orvik.log_files import AUDIT_TRANSPORT, Message
from syslog_ng_mod_orvik.message_lines import Reading, audit_fields, installed_or_refusing_reading, local_host_name
from syslog_ng_mod_orvik.mod_orvik_audit_join import Join
from syslog_ng_mod_orvik.mod_orvik_audit_record import log_line

__all__ = ["JOINED_TYPES", "ENDING_TYPES", "TIMEOUT", "AuditJoin", "joined_fields"]

# Record types the kernel writes as parts of one syscall event; every other type comes alone.
JOINED_TYPES = frozenset((b"SYSCALL", b"CWD", b"PATH", b"EXECVE", b"PROCTITLE", b"SOCKADDR", b"EOE"))
ENDING_TYPES = frozenset((b"PROCTITLE", b"EOE"))
# Seconds without a record of it after which an event ends.
TIMEOUT = 10


def joined_fields(records: list[dict[bytes, bytes]]) -> dict[bytes, bytes]:
    """The one message of an event's records, in the order they came."""
    out: dict[bytes, bytes] = {}
    for record in records:
        out.update(record)
    return out


class AuditJoin:
    """Lines of audit records in, messages out: a record that comes alone at once, the records
    of an event as one message when it ends.  Counts the records it joined and the events."""

    def __init__(self, local_host: bytes | None = None, reading: Reading | None = None,
                 timeout: float = TIMEOUT) -> None:
        self.local_host = local_host_name() if local_host is None else local_host
        self.reading = installed_or_refusing_reading(reading)
        self.transport = self.reading.transport_fields
        self._join = Join(timeout, JOINED_TYPES, ENDING_TYPES)
        # Reader's per-line call: () for no record, None for a held one, else what is ready.
        self.add = self._join.add
        self.records = 0
        self.events = 0

    def _fields(self, line: bytes) -> dict[bytes, bytes]:
        fields = log_line(line, self.local_host)
        # The join holds only lines that start as records, which log_line reads.
        assert fields is not None
        if self.transport:
            fields.update(AUDIT_TRANSPORT)
        return fields

    def messages(self, ready: Iterable[tuple[int, bytes] | tuple[tuple[int, ...], list[bytes]]]) -> Iterator[Message]:
        """The messages of what ``add`` or ``flush`` gave, in its order."""
        read = self._fields
        for numbers, lines in ready:
            if isinstance(numbers, int) and isinstance(lines, bytes):
                yield Message("audit", "audit", numbers, read(lines))
            elif isinstance(numbers, tuple) and isinstance(lines, list):
                self.records += len(lines)
                self.events += 1
                yield Message("audit", "audit", numbers[0], joined_fields([read(line) for line in lines]),
                              numbers=numbers)

    def flush(self) -> Iterator[Message]:
        """The events still open: the end of input ends them, oldest first."""
        return self.messages(self._join.flush())

    def lines(self, lines: Iterable[tuple[int, bytes]]) -> Iterator[Message]:
        """The messages of numbered lines: records joined, and a line that does not start as a
        record read all the same, alone, as the daemon reads whatever its audit source gives."""
        add, messages = self.add, self.messages
        for number, line in lines:
            ready = add(line, number)
            if isinstance(ready, list):
                yield from messages(ready)
            elif ready is not None:
                yield Message("audit", "audit", number, audit_fields(line, self.local_host, self.reading))
        yield from self.flush()
