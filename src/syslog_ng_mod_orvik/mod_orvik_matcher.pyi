"""Matcher records of the catalogue's events, and the native base of the syslog-ng parser."""

import re
from collections.abc import Callable, Mapping
from typing import Any, Final, Protocol, final

FIELD_NAME_LIMIT: Final[int]

class LogMessage(Protocol):
    """What parse uses of syslog-ng's message object."""

    def __getitem__(self, key: bytes, /) -> bytes: ...
    def __setitem__(self, key: bytes, value: bytes, /) -> None: ...
    def set_pri(self, pri: int, /) -> None: ...

@final
class Match(tuple[Any, ...]):
    """The event a message matches, and what the parser sets."""

    @property
    def event(self) -> str: ...
    @property
    def fields(self) -> tuple[tuple[bytes, bytes], ...]: ...
    @property
    def facility(self) -> int | None: ...
    @property
    def severity(self) -> int | None: ...

@final
class Verdict(tuple[Any, ...]):
    """One candidate event of a group: matched, or the first check that failed."""

    @property
    def event(self) -> str: ...
    @property
    def matched(self) -> bool: ...
    @property
    def condition(self) -> str | None: ...
    @property
    def field(self) -> str | None: ...
    @property
    def expected(self) -> frozenset[bytes | str] | re.Pattern[Any] | None: ...
    @property
    def seen(self) -> bytes | None: ...
    @property
    def step_limit_hit(self) -> bool: ...

@final
class Matcher:
    """Matcher records for the groups ``get_event_groups`` returned for one message type; immutable.

    ``pattern_factory(pattern)`` is called once per pattern; its result's ``search(subject)`` answers
    True, False or None (no answer within its bound). Without it, ``re`` searches.
    ``on_step_limit(event, field, searcher)`` is called the first time a pattern gives no answer.
    ``translation`` ``(field, selector, tables)``: every check reads ``field`` through
    ``tables[value of selector]`` (``b""`` for a value that table lacks), or as it is when
    ``tables`` holds no table for the selector's value."""

    def __new__(
        cls,
        groups: Mapping[Any, Any] | None,
        prefix: str,
        pattern_factory: Callable[[re.Pattern[Any]], object] | None = None,
        on_step_limit: Callable[[str, str, object], object] | None = None,
        translation: tuple[str, str, Mapping[bytes, Mapping[bytes, bytes]]] | None = None,
    ) -> Matcher: ...
    def match(self, fields: Mapping[bytes, bytes], group: bytes, /) -> Match | None: ...
    def explain(self, fields: Mapping[bytes, bytes], group: bytes, /) -> list[Verdict]: ...

class ParserBase:
    """The native base of the syslog-ng parser: ``parse`` runs in C."""

    @property
    def matcher(self) -> Matcher | None: ...
    @property
    def group_field(self) -> bytes: ...
    @property
    def drop_unmatched(self) -> bool: ...
    def use(self, matcher: Matcher | None, group_field: str | bytes, drop_unmatched: bool = False) -> None: ...
    def parse(self, msg: LogMessage, /) -> bool: ...
