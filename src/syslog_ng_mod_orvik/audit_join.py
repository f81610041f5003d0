"""The records of one audit event joined into one message, as the package's syslog-ng
configuration joins them with ``grouping-by()``, for readers that have an end of input.

A record enters an event by its host and its ``audit(TIME:SERIAL)`` stamp, read from MESSAGE
(user-space records hold other text in ``.auditd.msg``).  The event ends on its PROCTITLE record
(the kernel's last of a syscall event: auditd writes no EOE to its file), on EOE where a source
carries it, or when no record of it came for ``TIMEOUT`` seconds.  The daemon times out on its
clock; here the clock is the records' own time, so a log read long after it was written ends
its events as the daemon did when it read them live, and the end of input ends every event
still open, oldest first.  Records of the types that come alone, and records without a stamp,
pass at once, as they are.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator

from syslog_ng_mod_orvik.log_files import Message

__all__ = ["JOINED_TYPES", "ENDING_TYPES", "TIMEOUT", "AuditJoin", "event_key", "joined_fields"]

# Record types the kernel writes as parts of one syscall event; every other type comes alone.
JOINED_TYPES = frozenset((b"SYSCALL", b"CWD", b"PATH", b"EXECVE", b"PROCTITLE", b"SOCKADDR", b"EOE"))
ENDING_TYPES = frozenset((b"PROCTITLE", b"EOE"))
# Seconds without a record of it after which an event ends.
TIMEOUT = 10
_STAMP = b"msg=audit("
_TYPE = b".auditd.type"


def event_key(fields: dict[bytes, bytes]) -> bytes | None:
    """The event a record belongs to, host and stamp; None for a record without a stamp."""
    message = fields.get(b"MESSAGE", b"")
    start = message.find(_STAMP)
    if start < 0:
        return None
    start += len(_STAMP)
    close = message.find(b")", start)
    colon = message.find(b":", start, close)
    if colon <= start or close < 0:
        return None
    return fields.get(b"HOST", b"") + b" " + message[start:close]


def _seconds(key: bytes) -> float:
    stamp = key[key.rfind(b" ") + 1:]
    try:
        return float(stamp[:stamp.find(b":")])
    except ValueError:
        return 0.0


def joined_fields(records: list[dict[bytes, bytes]]) -> dict[bytes, bytes]:
    """The one message of an event's records, in the order they came."""
    out: dict[bytes, bytes] = {}
    for record in records:
        out.update(record)
    return out


class AuditJoin:
    """Joins the audit records of the messages it is given; counts the records it joined and
    the events they made."""

    def __init__(self, timeout: float = TIMEOUT) -> None:
        self.timeout = timeout
        self.records = 0
        self.events = 0

    def __call__(self, messages: Iterable[Message]) -> Iterator[Message]:
        """The messages with the records of each audit event joined; other messages pass as they
        come.  An event's message comes when the event ends, numbered by its first record's line."""
        held: dict[bytes, list[Message]] = {}
        # key -> the event's time; dict order is the order the events opened.
        opened: dict[bytes, float] = {}
        now = float("-inf")
        second = b""
        timeout, joined, ending = self.timeout, JOINED_TYPES, ENDING_TYPES
        for message in messages:
            fields = message.fields
            kind = fields.get(_TYPE) if message.message_type == "audit" else None
            key = event_key(fields) if kind in joined else None
            if key is None:
                yield message
                continue
            # The records' clock: events that timed out are looked for only when its second moves.
            at = key.rfind(b" ") + 1
            whole = key[at:key.find(b".", at)]
            if whole != second:
                second = whole
                seen = _seconds(key)
                if seen > now:
                    now = seen
                    for old in [k for k, t in opened.items() if now - t > timeout]:
                        del opened[old]
                        yield self._event(held.pop(old))
            records = held.get(key)
            if records is None:
                held[key] = records = []
                # The records of one event share its time.
                opened[key] = _seconds(key)
            records.append(message)
            if kind in ending:
                del opened[key]
                yield self._event(held.pop(key))
        # The end of input: what the daemon's timeout would end, oldest first.
        for records in held.values():
            yield self._event(records)

    def _event(self, records: list[Message]) -> Message:
        self.records += len(records)
        self.events += 1
        return Message("audit", "audit", records[0].number, joined_fields([r.fields for r in records]),
                       numbers=tuple(r.number for r in records))
