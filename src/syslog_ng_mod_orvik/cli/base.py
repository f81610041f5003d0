"""What every ``orvik-events`` command is, and how its failures reach the user."""

from __future__ import annotations

import argparse
import os
import sys
import traceback
from collections.abc import Callable
from dataclasses import dataclass
from typing import TextIO

from syslog_ng_mod_orvik.cli.exit_codes import ERROR, SUCCESS
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import one_line

PROG = "orvik-events"


class CliError(Exception):
    """A failure already worded for the user: printed as one line, exit status 2."""


def describe(exc: BaseException) -> str:
    """An unexpected exception as one line: its type (qualified unless built in) and message."""
    kind = type(exc)
    name = kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
    return one_line(f"{name}: {exc}" if str(exc) else name)


def _no_arguments(parser: argparse.ArgumentParser) -> None:
    pass


@dataclass(frozen=True)
class Command:
    """One subcommand: its name and help texts, its own arguments, and ``run``, which writes to
    ``out`` and returns the exit status.

    ``reads_settings`` gives it the settings options (--settings-dir, --user-config,
    --traceback).  ``trailing_words`` names the positional list that also takes the bare words
    argparse leaves over after an option (match's NAME=VALUE words).
    """

    name: str
    help: str
    description: str
    run: Callable[[argparse.Namespace, TextIO], int]
    add_arguments: Callable[[argparse.ArgumentParser], None] = _no_arguments
    epilog: str | None = None
    reads_settings: bool = True
    trailing_words: str | None = None

    def execute(self, args: argparse.Namespace, out: TextIO) -> int:
        """Runs the command, reporting a failure as one line on standard error."""
        try:
            return self.run(args, out)
        except (CliError, ImportError) as exc:
            if args.traceback:
                traceback.print_exception(exc.__cause__ or exc)
            message = str(exc) if isinstance(exc, CliError) else f"the package is incomplete: {exc}"
            print(f"{PROG}: error: {message}", file=sys.stderr)
            return ERROR
        except BrokenPipeError:
            # The reader went away (`orvik-events show | head`): stop quietly, as other tools do.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return SUCCESS
