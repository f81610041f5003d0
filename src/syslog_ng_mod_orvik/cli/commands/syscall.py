"""``orvik-events syscall``: a syscall name to its number on this machine, or back."""

from __future__ import annotations

import argparse
from typing import TextIO

from syslog_ng_mod_orvik.cli.audit_values import convertor
from syslog_ng_mod_orvik.cli.base import Command
from syslog_ng_mod_orvik.cli.text import print_answer


def run(args: argparse.Namespace, out: TextIO) -> int:
    conv = convertor()
    text: str = args.syscall
    answer = conv.syscall_name(text) if text.isdigit() else conv.convert_syscall(text)
    return print_answer(answer, "syscall", text, out)


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("syscall", metavar="NAME|NUMBER", help="a syscall name (openat) or decimal number (257)")


COMMAND = Command(
    "syscall", run=run, add_arguments=_add_arguments, reads_settings=False,
    help="a syscall name to its number on this machine, or back",
    description="Print the syscall number of a name, or the name of a number.")
