"""``orvik-events match``: one message, or a line each from standard input, through the
parser's own matcher."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable, Iterator
from typing import Any, TextIO

from syslog_ng_mod_orvik.cli.base import PROG, CliError, Command
from syslog_ng_mod_orvik.cli.exit_codes import BAD_INPUT, NO_MATCH, SUCCESS
from syslog_ng_mod_orvik.cli.settings import load_catalogue
from syslog_ng_mod_orvik.cli.text import plain
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import one_line


def _messages(args: argparse.Namespace) -> Iterator[tuple[int | None, Any]]:
    """(line number or None, fields or the InputError) for each message the arguments give."""
    from syslog_ng_mod_orvik.matching import InputError, fields_from_line, fields_from_pairs

    def read(make: Callable[[], Any]) -> Any:
        try:
            return make()
        except InputError as exc:
            return exc

    if args.line is None:
        yield None, read(lambda: fields_from_pairs(args.fields))
        return
    if args.line != "-":
        yield None, read(lambda: fields_from_line(args.type, args.line.encode("utf-8", "surrogateescape")))
        return
    stream: Any = getattr(sys.stdin, "buffer", sys.stdin)
    for number, line in enumerate(stream, 1):
        raw = line if isinstance(line, bytes) else line.encode("utf-8", "surrogateescape")
        raw = raw.rstrip(b"\r\n")
        if raw.strip():
            yield number, read(lambda: fields_from_line(args.type, raw))


def run(args: argparse.Namespace, out: TextIO) -> int:
    from syslog_ng_mod_orvik.matching import InputError, Trier, answer_json, answer_text, default_group_field

    if args.line is not None and args.fields:
        raise CliError("give the message as NAME=VALUE words or as --line, not both")
    if args.line is None and not args.fields:
        raise CliError("no message: give NAME=VALUE words or --line LINE (- for standard input)")
    messages = _messages(args)
    if args.line != "-":
        # One message: bad input is an error before the catalogue is read.
        first = list(messages)
        if isinstance(first[0][1], InputError):
            raise CliError(str(first[0][1]))
        messages = iter(first)
    cat = load_catalogue(args)
    groups = cat.loaded.events.get_event_groups(args.type)
    if not groups:
        types = ", ".join(plain(t) for t in cat.loaded.message_types()) or "none"
        print(f"{PROG}: no enabled event has message type {plain(args.type)} (the catalogue's: {types})",
              file=sys.stderr)
    trier = Trier(groups, args.type, args.group_field or default_group_field(args.type))
    status = SUCCESS
    for number, fields in messages:
        if isinstance(fields, InputError):
            status = BAD_INPUT
            if args.json:
                json.dump({"line": number, "error": str(fields)}, out)
                out.write("\n")
            print(f"{PROG}: line {number}: {fields}", file=sys.stderr)
            continue
        answer = trier.answer(fields)
        if answer.match is None:
            status = max(status, NO_MATCH)
        if args.json:
            shown = answer_json(answer, args.explain)
            json.dump(shown if number is None else {"line": number, **shown}, out, ensure_ascii=False)
            out.write("\n")
        else:
            head = "" if number is None else f"line {number}: "
            for text in answer_text(answer, args.type, args.explain, head):
                print(one_line(text), file=out)
    return status


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("type", metavar="TYPE", help="the message type of the parser (e.g. audit, syslog)")
    parser.add_argument("fields", metavar="NAME=VALUE", nargs="*",
                        help="a field of the message (e.g. PROGRAM=sshd 'MESSAGE=Invalid user x from ::1')")
    parser.add_argument("--line", metavar="LINE",
                        help="the message as one raw line; - reads lines from standard input, one answer a line")
    parser.add_argument("--group-field", metavar="NAME",
                        help="the field whose value selects the candidate events (default: .auditd.key for "
                             "audit, PROGRAM otherwise)")
    parser.add_argument("--explain", action="store_true",
                        help="list every candidate event of the group in order, with the first check each one "
                             "failed: field, values or pattern expected, value seen")
    parser.add_argument("--json", action="store_true", help="print one JSON object a message instead of text")


COMMAND = Command(
    "match", run=run, add_arguments=_add_arguments, trailing_words="fields",
    help="try one message (or a line each from standard input) against the catalogue",
    description="Run a message through the orvik parser's own matcher, as syslog-ng's parser for message "
                "type TYPE would, and print the event that tags it, the fields it sets and the message's "
                "priority afterwards. The message is NAME=VALUE words (a message of user.notice unless they "
                "give FACILITY, LEVEL, FACILITY_NUM, LEVEL_NUM or PRI) or one raw line: an "
                "auditd RAW record for type audit, else an RFC 3164 syslog line, read into the fields "
                "syslog-ng gives it. Exit status 0 when an event tags the message (every message, for "
                "--line -), 1 when none does, 2 for bad input.",
    epilog="--json prints one object a message: {\"event\": EVENT-ID | null, \"group-field\": NAME, "
           "\"group\": VALUE, \"candidates\": COUNT, \"sets\": {FIELD: VALUE}, \"priority\": null | "
           "{\"value\": PRI, \"facility\": N, \"severity\": N, \"name\": \"facility.level\"}}, with "
           "\"groups\": [GROUP, ...] when no event is filed under the group, \"explain\": [{\"event\", "
           "\"matched\", \"condition\", \"field\", \"expected\": [VALUE, ...] | {\"pattern\": TEXT}, "
           "\"seen\", \"step-limit-hit\"}, ...] with --explain, and \"line\": N for --line -.")
