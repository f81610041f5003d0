"""``orvik-events match``: one message, or a line each from standard input, through the
parser's own matcher."""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable, Iterable, Iterator
from typing import Any, TextIO

from syslog_ng_mod_orvik.cli.base import PROG, CliError, Command
from syslog_ng_mod_orvik.cli.exit_codes import BAD_INPUT, NO_MATCH, SUCCESS
from syslog_ng_mod_orvik.cli.settings import load_catalogue
from syslog_ng_mod_orvik.cli.text import plain
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import one_line


def _audit_records(lines: Iterable[tuple[int, bytes]]) -> Iterator[tuple[tuple[int, ...], Any]]:
    """(line numbers, fields or the InputError) of each message of audit records, RAW or
    ENRICHED: the records of one event joined as the daemon joins them, a record that comes
    alone as it is."""
    from syslog_ng_mod_orvik.audit_join import AuditJoin
    from syslog_ng_mod_orvik.matching import InputError

    for number, message in AuditJoin().lines(lines):
        if message is None:
            yield (number,), InputError("not an auditd record (type=TYPE msg=audit(SECONDS.MS:SERIAL): ...): "
                                        "the package's configuration drops it")
        else:
            yield message.numbers or (message.number,), message.fields


def _messages(args: argparse.Namespace) -> Iterator[tuple[tuple[int, ...] | None, Any]]:
    """(line numbers or None, fields or the InputError) for each message the arguments give:
    None for the one message of NAME=VALUE words or of the --line values."""
    from syslog_ng_mod_orvik.matching import InputError, fields_from_line, fields_from_pairs

    def read(make: Callable[[], Any]) -> Any:
        try:
            return make()
        except InputError as exc:
            return exc

    if args.line is None:
        yield None, read(lambda: fields_from_pairs(args.fields))
        return
    if args.line != ["-"]:
        lines = [(n, line.encode("utf-8", "surrogateescape")) for n, line in enumerate(args.line, 1)]
        if args.type == "audit":
            found = list(_audit_records(lines))
            yield from found if len(found) > 1 else ((None, fields) for _, fields in found)
            return
        for number, raw in lines:
            yield None if len(lines) == 1 else (number,), read(lambda: fields_from_line(args.type, raw))
        return
    stream: Any = getattr(sys.stdin, "buffer", sys.stdin)
    given = ((number, (line if isinstance(line, bytes) else line.encode("utf-8", "surrogateescape")).rstrip(b"\r\n"))
             for number, line in enumerate(stream, 1))
    given = ((number, raw) for number, raw in given if raw.strip())
    if args.type == "audit":
        yield from _audit_records(given)
        return
    for number, raw in given:
        yield (number,), read(lambda: fields_from_line(args.type, raw))


def _head(numbers: tuple[int, ...] | None) -> str:
    if numbers is None:
        return ""
    return f"line {numbers[0]}: " if len(numbers) == 1 else f"lines {', '.join(map(str, numbers))}: "


def run(args: argparse.Namespace, out: TextIO) -> int:
    from syslog_ng_mod_orvik.matching import InputError, Trier, answer_json, answer_text, default_group_field

    if args.line is not None and args.fields:
        raise CliError("give the message as NAME=VALUE words or as --line, not both")
    if args.line is None and not args.fields:
        raise CliError("no message: give NAME=VALUE words or --line LINE (- for standard input)")
    messages = _messages(args)
    if "-" in (args.line or []) and len(args.line) > 1:
        raise CliError("--line - reads the lines from standard input: give it alone")
    if args.line != ["-"]:
        # Messages of the arguments: bad input is an error before the catalogue is read.
        given = list(messages)
        for number, fields in given:
            if isinstance(fields, InputError):
                raise CliError(f"{_head(number)}{fields}")
        messages = iter(given)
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
                json.dump({"line": number and number[0], "error": str(fields)}, out)
                out.write("\n")
            print(f"{PROG}: {_head(number)}{fields}", file=sys.stderr)
            continue
        answer = trier.answer(fields)
        if answer.match is None:
            status = max(status, NO_MATCH)
        if args.json:
            shown = answer_json(answer, args.explain)
            if number is not None:
                shown = {"line": number[0], **({"lines": list(number)} if len(number) > 1 else {}), **shown}
            json.dump(shown, out, ensure_ascii=False)
            out.write("\n")
        else:
            for text in answer_text(answer, args.type, args.explain, _head(number)):
                print(one_line(text), file=out)
    return status


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("type", metavar="TYPE", help="the message type of the parser (e.g. audit, syslog)")
    parser.add_argument("fields", metavar="NAME=VALUE", nargs="*",
                        help="a field of the message (e.g. PROGRAM=sshd 'MESSAGE=Invalid user x from ::1')")
    parser.add_argument("--line", metavar="LINE", action="append",
                        help="the message as one raw line; for type audit, give each record of an event as a "
                             "--line of its own, and they are joined as the daemon joins them; - reads lines "
                             "from standard input, one answer a message")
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
                "give FACILITY, LEVEL, FACILITY_NUM, LEVEL_NUM or PRI) or raw lines: auditd records, RAW or "
                "ENRICHED, for type audit, the records of one event (several --line values, or lines of "
                "standard input) joined into one message as the daemon joins them, else an RFC 3164 syslog "
                "line, read into the fields syslog-ng gives it. Exit status 0 when an event tags the message (every message, for "
                "--line -), 1 when none does, 2 for bad input.",
    epilog="--json prints one object a message: {\"event\": EVENT-ID | null, \"group-field\": NAME, "
           "\"group\": VALUE, \"candidates\": COUNT, \"sets\": {FIELD: VALUE}, \"priority\": null | "
           "{\"value\": PRI, \"facility\": N, \"severity\": N, \"name\": \"facility.level\"}}, with "
           "\"groups\": [GROUP, ...] when no event is filed under the group, \"explain\": [{\"event\", "
           "\"matched\", \"condition\", \"field\", \"expected\": [VALUE, ...] | {\"pattern\": TEXT}, "
           "\"seen\", \"step-limit-hit\"}, ...] with --explain, and \"line\": N for --line - (with \"lines\": "
           "[N, ...], the lines of its records, for an audit event of several).")
