"""``orvik-events status``: which catalogue the parsers of the running syslog-ng tag with, as
they last wrote it at a start or reload."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import TextIO

from syslog_ng_mod_orvik.cli.base import CliError, Command
from syslog_ng_mod_orvik.cli.exit_codes import SUCCESS
from syslog_ng_mod_orvik.status import (
    DEFAULT_STATUS_FILE,
    STATUS_FILE_VARIABLE,
    DaemonStatus,
    ParserStatus,
    StatusFileError,
    daemon_running,
    read_status,
    status_file,
)

KINDS = {
    "loaded": "read from the settings",
    "saved": "the last one that loaded on this host (the settings did not load at start)",
    "packaged": "the packaged catalogue alone (the settings did not load at start, nor a saved catalogue)",
}


def read(args: argparse.Namespace) -> tuple[Path, DaemonStatus]:
    """The status file the option names, else the variable's or the default one, read whole."""
    path = Path(args.status_file) if args.status_file else status_file()
    try:
        return path, read_status(path)
    except StatusFileError as exc:
        raise CliError(f"{exc} (syslog-ng's orvik parsers write it at each start and reload)") from exc


def status_file_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--status-file", metavar="PATH",
        help=f"the status file the parsers write (default: ${STATUS_FILE_VARIABLE}, else {DEFAULT_STATUS_FILE})")


def _parser_text(entry: ParserStatus, out: TextIO) -> None:
    print(f"parser message-type {entry.message_type!r}, group-field {entry.group_field!r}", file=out)
    print(f"  catalogue:    {entry.catalogue}, {KINDS[entry.catalogue]}", file=out)
    print(f"  in force:     since {entry.loaded}", file=out)
    print(f"  events:       {entry.events} enabled of this message type", file=out)
    dirs = ", ".join(entry.settings_dirs) or "none"
    print(f"  settings:     {dirs}; " + ("no user file" if entry.user_file is None else f"user file {entry.user_file}"),
          file=out)
    print("  files:" + ("" if entry.files else "        none"), file=out)
    for f in entry.files:
        print(f"    {f.sha256 or 'unreadable':64}  {f.path}", file=out)
    refusal = entry.last_refusal
    if refusal is None:
        print("  last refusal: none", file=out)
    else:
        # ISO 8601 times of one form order as text.
        after = " (the catalogue in force loaded after it)" if refusal.time < entry.loaded else ""
        print(f"  last refusal: {refusal.time}{after}: {refusal.message}", file=out)


def run(args: argparse.Namespace, out: TextIO) -> int:
    path, status = read(args)
    running = "" if daemon_running(status) else " (no such process now: syslog-ng has stopped since)"
    print(f"{path}: written {status.written} by process {status.pid}{running}", file=out)
    for entry in status.parsers:
        print(file=out)
        _parser_text(entry, out)
    return SUCCESS


COMMAND = Command(
    "status", run=run, add_arguments=status_file_option, reads_settings=False,
    help="print the catalogue syslog-ng's parsers tag with",
    description="Print what the orvik parsers of the running syslog-ng last wrote at a start or reload: per "
                "parser, the catalogue in force (loaded from the settings, the one saved at the last good load, "
                "or the packaged one), since when, its files with their SHA-256, the number of enabled events "
                "and the last refused load. Exit status 2 when the status file is missing or unreadable.")
