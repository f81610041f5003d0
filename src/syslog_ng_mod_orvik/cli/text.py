"""How the commands write values and answers."""

from __future__ import annotations

import json
import re
import sys
from typing import Any, TextIO

from syslog_ng_mod_orvik.cli.base import PROG
from syslog_ng_mod_orvik.cli.exit_codes import NOT_FOUND, SUCCESS


def plain(value: Any) -> str:
    """A value as text: bare when unambiguous, quoted otherwise."""
    if isinstance(value, str) and value and not re.search(r"[\s,()\"]", value):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    return json.dumps(value, default=repr)


def print_answer(answer: Any, what: str, text: str, out: TextIO) -> int:
    """The convertor's answer for ``text``, or that it knows no such ``what``."""
    if not answer:
        print(f"{PROG}: unknown {what} {plain(text)}", file=sys.stderr)
        return NOT_FOUND
    print(answer, file=out)
    return SUCCESS
