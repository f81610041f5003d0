"""re.search's answer for a compiled pattern in a bounded number of steps."""

import re
from typing import AnyStr, Final, Generic, final

DEFAULT_STEP_LIMIT: Final[int]

class PatternTooLarge(ValueError):
    """Raised by ``BoundedPattern`` for a pattern whose program would pass the matcher's budget
    (instructions, character-set memory): re would search it without a bound."""

@final
class BoundedPattern(Generic[AnyStr]):
    """``BoundedPattern(pattern, step_limit)``: ``search`` answers as ``pattern.search(s) is not None``
    would, or None when the step bound was hit. A pattern the engine cannot run is searched by re
    itself (``bounded`` False, ``fallback_reason`` says why); one too large for the engine raises
    PatternTooLarge."""

    def __new__(cls, pattern: re.Pattern[AnyStr], step_limit: int = ...) -> BoundedPattern[AnyStr]: ...
    def search(self, subject: AnyStr, /) -> bool | None: ...
    @property
    def pattern(self) -> re.Pattern[AnyStr]: ...
    @property
    def step_limit(self) -> int: ...
    @property
    def bounded(self) -> bool: ...
    @property
    def fallback_reason(self) -> str | None: ...

def backtracking_risk(pattern: re.Pattern[str] | re.Pattern[bytes] | str | bytes, /) -> str | None:
    """Why the expression is prone to catastrophic backtracking (a repeated body that can match
    the same text in several ways) where re or the step-counting search runs it, or None (also
    when the linear-time search runs it, which tries no split twice)."""
