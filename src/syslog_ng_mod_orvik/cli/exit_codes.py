"""The exit statuses of ``orvik-events``, by what they tell the caller."""

from typing import Final

SUCCESS: Final = 0

# 1: the command ran and has something to report.
WARNINGS: Final = 1  # check: the settings load, but something in them is turned into something else
NOT_FOUND: Final = 1  # a syscall, open flag or message type that is not known
NO_MATCH: Final = 1  # match: no event tags the message (or one of the lines read)
RULES_DIFFER: Final = 1  # audit-rules --diff: the rules in force are not the ones needed

# 2: the command could not do its work.
ERROR: Final = 2  # the settings cannot be loaded, a file cannot be read, the package is incomplete
BAD_INPUT: Final = 2  # match: a message that cannot be read
