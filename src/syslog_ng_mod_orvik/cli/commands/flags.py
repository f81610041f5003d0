"""``orvik-events flags``: open-flag words to the hexadecimal value audit records carry, or back."""

from __future__ import annotations

import argparse
import platform
import re
from typing import Any, TextIO

from syslog_ng_mod_orvik.cli.audit_values import convertor
from syslog_ng_mod_orvik.cli.base import Command
from syslog_ng_mod_orvik.cli.text import print_answer

_HEX = re.compile(r"(?:0[xX])?[0-9a-fA-F]+")

# The kernel's O_LARGEFILE, which raw records of 32-bit programs carry; the C headers of 64-bit
# systems define it as 0, so the convertor cannot name it.
_LARGEFILE = {"x86_64": 0o100000, "i686": 0o100000, "i386": 0o100000}.get(platform.machine())


def flag_words(conv: Any, value: int) -> str | None:
    """Open flags as an operator writes them, from a raw value: composite flags (O_TMPFILE,
    O_SYNC) by their names, never the headers' internal ones (__O_TMPFILE), and O_LARGEFILE
    where the audit tools show it; None if a bit has no name."""
    flags: dict[str, int] = conv.open_flags()
    named: list[tuple[int, str]] = []
    for name in ("O_TMPFILE", "O_SYNC"):
        bits = flags.get(name)
        if bits and value & bits == bits:
            named.append((bits, name))
            value &= ~bits
    if _LARGEFILE and value & _LARGEFILE:
        named.append((_LARGEFILE, "O_LARGEFILE"))
        value &= ~_LARGEFILE
    words = conv.open_flag_words(format(value, "x"))
    if not words or any(word.startswith("_") for word in words.split("|")):
        return None
    parts = words.split("|")
    # The access mode first, then the flags by value, as audit prints them.
    rest = sorted([(flags.get(word, 0), word) for word in parts[1:]] + named)
    return "|".join([parts[0], *(word for _, word in rest)])


def run(args: argparse.Namespace, out: TextIO) -> int:
    conv = convertor()
    text: str = args.flags
    if _HEX.fullmatch(text):
        digits = text[2:] if text[:2].lower() == "0x" else text
        answer = flag_words(conv, int(digits, 16))
    else:
        answer = conv.convert_open_flags(text)
    return print_answer(answer, "open flags", text, out)


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("flags", metavar="WORDS|HEX", help="open-flag words (O_WRONLY|O_CREAT) or hex (41, 0x8241)")


COMMAND = Command(
    "flags", run=run, add_arguments=_add_arguments, reads_settings=False,
    help="open-flag words to the hex audit records carry, or back",
    description="Print the hexadecimal value of open-flag words joined by |, as the settings' .auditd.a2 "
                "values become; or the words of a hexadecimal value from an audit record, as ausearch -i "
                "shows them.")
