"""Which lines of audit.log are one event, by their stamp, for readers of many records."""

from collections.abc import Iterable

from typing import TypeAlias

# What is ready after a line: (number, line) for a record that comes alone, (numbers, lines)
# for an event.
Ready: TypeAlias = list[tuple[int, bytes] | tuple[tuple[int, ...], list[bytes]]]

class Join:
    """Holds the records of the ``joined`` types by their node and stamp until one of the
    ``ending`` types, or the ``limit``-th record, ends their event."""

    def __init__(self, joined: Iterable[bytes], ending: Iterable[bytes], limit: int) -> None: ...
    def add(self, line: bytes, number: int, /) -> tuple[()] | None | Ready:
        """``()`` for a line that does not start as an auditd record, None for a record held in its
        event, else what is ready, in order: ``(number, line)`` for a record that comes alone,
        ``(numbers, lines)`` for an event that ended."""
    def flush(self) -> list[tuple[tuple[int, ...], list[bytes]]]:
        """Every event still open, oldest first."""
    @property
    def open(self) -> int:
        """The events held open."""
