"""The options that every command reading the settings takes, and the help layout of all."""

from __future__ import annotations

import argparse
import textwrap

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    DEFAULT_SETTINGS_DIR,
    LOCAL_DIR_VARIABLE,
    LOCAL_SETTINGS_DIR,
    SETTINGS_DIR_VARIABLE,
    USER_FILE_VARIABLE,
    USER_SETTINGS_FILE,
)


class HelpFormatter(argparse.HelpFormatter):
    """Wraps at blanks only: a path stays whole on its line."""

    def _split_lines(self, text: str, width: int) -> list[str]:
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False)

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return textwrap.fill(" ".join(text.split()), width, initial_indent=indent, subsequent_indent=indent,
                             break_on_hyphens=False)


def settings_options() -> argparse.ArgumentParser:
    """A parent parser with --settings-dir, --user-config and --traceback; the commands read
    their values as ``args.settings_dir``, ``args.user_config`` and ``args.traceback``."""
    where = argparse.ArgumentParser(add_help=False)
    where.add_argument(
        "--settings-dir", metavar="DIR",
        help=f"the event settings directory (default: ${SETTINGS_DIR_VARIABLE}, else {DEFAULT_SETTINGS_DIR}, "
             f"else the catalogue packaged with this program); the local directory {LOCAL_SETTINGS_DIR} "
             f"(or ${LOCAL_DIR_VARIABLE}) is read after it")
    where.add_argument(
        "--user-config", metavar="FILE",
        help=f"the user settings file (default: ${USER_FILE_VARIABLE}, else {USER_SETTINGS_FILE} if it exists); "
             "'' for none; a file named here or in the variable must exist")
    where.add_argument("--traceback", action="store_true", help="on an error, print the full traceback too")
    return where
