"""The ``orvik-events`` entry point: one parser built from the command registry, and the
dispatch to the command named."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from syslog_ng_mod_orvik.cli.base import PROG, Command
from syslog_ng_mod_orvik.cli.commands import COMMANDS
from syslog_ng_mod_orvik.cli.options import HelpFormatter, settings_options


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=HelpFormatter,
        description="Look into the orvik event catalogue as syslog-ng's orvik parser sees it.",
        epilog="show, check, match, scan and audit-rules read the settings; syscall and flags ask the audit convertor only. "
               "Exit status 0 on success, 1 for warnings or an unknown name, 2 for an error.")
    where = settings_options()
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command in COMMANDS:
        sub = commands.add_parser(command.name, formatter_class=HelpFormatter,
                                  parents=[where] if command.reads_settings else [],
                                  help=command.help, description=command.description, epilog=command.epilog)
        command.add_arguments(sub)
        sub.set_defaults(subcommand=command)
        if not command.reads_settings:
            sub.set_defaults(traceback=False)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    command: Command = args.subcommand
    if extra:
        # argparse takes bare words only before the first option; a command may take them anywhere.
        if command.trailing_words is None or any(word.startswith("-") for word in extra):
            parser.error(f"unrecognized arguments: {' '.join(extra)}")
        getattr(args, command.trailing_words).extend(extra)
    return command.execute(args, sys.stdout)
