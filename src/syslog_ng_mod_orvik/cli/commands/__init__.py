"""The commands of ``orvik-events``, one module each, in the order its help lists them.

A new command is a module here that defines ``COMMAND`` (a ``cli.base.Command``), imported and
listed below; the entry point builds its parser, with the settings options if it reads them, and
reports its failures.
"""

from typing import Final

from syslog_ng_mod_orvik.cli.base import Command
from syslog_ng_mod_orvik.cli.commands import audit_rules, check, flags, match, scan, show, status, syscall

COMMANDS: Final[tuple[Command, ...]] = (
    show.COMMAND,
    check.COMMAND,
    match.COMMAND,
    scan.COMMAND,
    syscall.COMMAND,
    flags.COMMAND,
    audit_rules.COMMAND,
    status.COMMAND,
)
