"""One message through the parser's own matching code: the answer ``orvik-events match`` prints,
and the events' examples that ``orvik-events check`` runs.

A message is a mapping of field names to values (bytes), as syslog-ng holds it: given as
NAME=VALUE words, as a table of an event's examples, or read from a raw line by
``message_lines``.  ``Trier`` builds the matcher as the daemon's parser does
(``parser.build_matcher``) and asks it, and the parser's native ``parse`` for the priority;
nothing here decides a match itself.
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from syslog_ng_mod_orvik.compat_syscalls import SYSCALL_FIELD, record_call
from syslog_ng_mod_orvik.loading import LoadedCatalogue, catalogue_from_settings
from syslog_ng_mod_orvik.message_lines import (
    DEFAULT_PRI,
    LineError,
    audit_fields,
    priority_fields,
    priority_name,
    priority_number,
    syslog_fields,
)
from syslog_ng_mod_orvik.mod_orvik_matcher import Match, ParserBase, Verdict
from syslog_ng_mod_orvik.parser import DEFAULT_REGEX_STEP_LIMIT, build_matcher

__all__ = ["Answer", "ExampleProblem", "InputError", "Trier", "answer_json", "answer_text", "default_group_field",
           "example_problems", "fields_from_line", "fields_from_pairs", "fields_from_table"]

PREFIX = ".orvik."
EXAMPLE_KINDS = ("examples", "counter-examples")
_PRIORITY_MACROS = (b"FACILITY", b"LEVEL", b"FACILITY_NUM", b"LEVEL_NUM", b"PRI")


class InputError(ValueError):
    """A message that cannot be read: a malformed NAME=VALUE, table or line."""


def default_group_field(message_type: str) -> str:
    """The group field the README's configuration gives the parser of a message type."""
    return ".auditd.key" if message_type == "audit" else "PROGRAM"


# --------------------------------------------------------------------------- messages


# The largest of each: the facility is read through syslog's 0x3f8 mask.
_LARGEST = {b"PRI": 1023, b"FACILITY_NUM": 127, b"LEVEL_NUM": 7}


def _number(fields: Mapping[bytes, bytes], key: bytes) -> int | None:
    value = fields.get(key)
    if value is None:
        return None
    if not value.isdigit() or not value.isascii():
        raise InputError(f"{key.decode()}={_text(value)} is not a number")
    if int(value) > _LARGEST[key]:
        raise InputError(f"{key.decode()}={_text(value)} is out of range (0 to {_LARGEST[key]})")
    return int(value)


def _named(fields: Mapping[bytes, bytes], key: bytes, facility: bool) -> int | None:
    """The facility (or level) number a FACILITY (or LEVEL) name stands for."""
    name = fields.get(key)
    if name is None:
        return None
    pri = priority_number(name, None) if facility else priority_number(None, name)
    if pri is None:
        raise InputError(f"{key.decode()}={_text(name)} is no syslog {'facility' if facility else 'level'} name")
    return pri >> 3 if facility else pri & 7


def with_priority(fields: dict[bytes, bytes]) -> dict[bytes, bytes]:
    """The message with the priority macros it lacks, made consistent with those it has; with
    none, those of user.notice, as syslog-ng gives a message read without a priority."""
    pri = _number(fields, b"PRI")
    if pri is None:
        pri = DEFAULT_PRI
    facility = _number(fields, b"FACILITY_NUM")
    if facility is None:
        facility = _named(fields, b"FACILITY", True)
    level = _number(fields, b"LEVEL_NUM")
    if level is None:
        level = _named(fields, b"LEVEL", False)
    whole = priority_fields((pri >> 3 if facility is None else facility) * 8 + (pri & 7 if level is None else level))
    for key in _PRIORITY_MACROS:
        fields.setdefault(key, whole[key])
    return fields


def fields_from_pairs(pairs: Sequence[str]) -> dict[bytes, bytes]:
    """A message from NAME=VALUE words (VALUE may be empty or hold '=')."""
    fields: dict[bytes, bytes] = {}
    for pair in pairs:
        name, equals, value = pair.partition("=")
        if not equals or not name:
            raise InputError(f"{pair!r} is not NAME=VALUE")
        fields[_bytes(name)] = _bytes(value)
    return with_priority(fields)


def fields_from_table(table: Mapping[Any, Any]) -> dict[bytes, bytes]:
    """A message from a table of an event's examples: text or integer values."""
    fields: dict[bytes, bytes] = {}
    for name, value in table.items():
        if not isinstance(name, str) or not name:
            raise InputError(f"the field name {name!r} is not a name")
        if isinstance(value, bool) or not isinstance(value, (str, int)):
            raise InputError(f"the field {name} holds {type(value).__name__} {value!r}, not text or a number")
        fields[_bytes(name)] = _bytes(str(value))
    return with_priority(fields)


def fields_from_line(message_type: str, line: str | bytes, local_host: bytes | None = None) -> dict[bytes, bytes]:
    """The fields syslog-ng gives a raw line: an auditd record for the audit type, else an
    RFC 3164 line."""
    read = audit_fields if message_type == "audit" else syslog_fields
    try:
        return read(line, local_host=local_host)
    except LineError as exc:
        raise InputError(str(exc)) from exc


def _bytes(text: str) -> bytes:
    # Words from a command line may carry undecodable bytes as surrogates: give back the bytes.
    return text.encode("utf-8", "surrogateescape")


def _text(value: bytes | str) -> str:
    return value if isinstance(value, str) else value.decode("utf-8", "backslashreplace")


class _Message(dict[bytes, bytes]):
    """What the parser's parse reads and writes of a message: a missing field reads as empty."""

    pri: int | None = None

    def __missing__(self, key: bytes) -> bytes:
        return b""

    def set_pri(self, pri: int) -> None:
        self.pri = pri


# --------------------------------------------------------------------------- the answer


@dataclass
class Answer:
    """What the parser does with one message, and why."""

    group_field: str
    group: bytes
    match: Match | None
    # The message's priority after the parser ran (its own where the event sets none).
    priority: int | None
    verdicts: list[Verdict]
    groups: list[str]
    # A 32-bit record's call, which the checks read as a 64-bit call's number: said in words.
    syscall_note: str | None = None

    @property
    def event(self) -> str | None:
        return None if self.match is None else self.match.event


class Trier:
    """The matcher of one message type's events, built as the daemon's parser builds it."""

    def __init__(self, groups: Mapping[str, Any] | None, message_type: str, group_field: str,
                 prefix: str = PREFIX, step_limit: int = DEFAULT_REGEX_STEP_LIMIT) -> None:
        self.message_type = message_type
        self.group_field = group_field
        self.groups = [str(group) for group in (groups or {})]
        self.matcher = build_matcher(groups, prefix, step_limit)
        self._parser = ParserBase()
        self._parser.use(self.matcher, group_field)
        self._group_key = _bytes(group_field)

    def answer(self, fields: Mapping[bytes, bytes], explain: bool = True) -> Answer:
        """What the parser does with the message; without ``explain``, no verdicts (for many
        messages: the answer costs a match and, when one is found, a parse)."""
        message = _Message(fields)
        group = message[self._group_key]
        verdicts = self.matcher.explain(message, group) if explain else []
        found = self.matcher.match(message, group)
        priority = None
        if found is not None:
            self._parser.parse(message)
            priority = message.pri if message.pri is not None else _own_priority(message)
        return Answer(self.group_field, group, found, priority, verdicts, self.groups, record_call(message))


def _own_priority(message: Mapping[bytes, bytes]) -> int | None:
    pri = message.get(b"PRI", b"")
    return int(pri) if pri.isdigit() else None


# --------------------------------------------------------------------------- wording


def _quoted(value: bytes | str) -> str:
    return json.dumps(_text(value), ensure_ascii=False)


def _short(text: str, width: int = 72) -> str:
    return text if len(text) <= width else text[:width - 3] + "..."


def _expected_text(verdict: Verdict, limit: int = 8) -> str:
    expected = verdict.expected
    if isinstance(expected, re.Pattern):
        return f"/{_text(expected.pattern)}/"
    values = sorted(_text(value) for value in expected or ())
    shown = ", ".join(_quoted(value) for value in values[:limit])
    return shown + (f", ... ({len(values)} in all)" if len(values) > limit else "")


def failed_condition(verdict: Verdict, syscall_note: str | None = None) -> str:
    """The first check of the event that the message failed, as one phrase; a check of the
    syscall field of a 32-bit record says what the value seen stands for."""
    seen = _quoted(_short(_text(verdict.seen or b""), 60))
    if syscall_note is not None and verdict.field == SYSCALL_FIELD:
        seen = f"{seen} ({syscall_note})"
    where = f"{verdict.condition} {verdict.field}"
    if verdict.condition == "exclude-values":
        return f"{where}: {seen} is excluded (one of {_expected_text(verdict)})"
    if verdict.condition == "filter-regular-expressions":
        if verdict.step_limit_hit:
            return f"{where}: {_expected_text(verdict)} gave no answer within the step limit on {seen}"
        return f"{where}: {_expected_text(verdict)} does not match {seen}"
    return f"{where}: expected one of {_expected_text(verdict)}, seen {seen}"


def _groups_text(groups: Sequence[str], limit: int = 10) -> str:
    if not groups:
        return "none"
    shown = ", ".join(_quoted(group) for group in groups[:limit])
    return shown + (f", ... ({len(groups)} in all)" if len(groups) > limit else "")


def answer_text(answer: Answer, message_type: str, explain: bool, head: str = "") -> list[str]:
    """The answer as lines: the event and what it sets, or why none; with ``explain`` every
    candidate event in order first."""
    place = f"{answer.group_field} {_quoted(answer.group)}"
    lines = []
    if explain and answer.verdicts:
        count = len(answer.verdicts)
        lines.append(f"{head}{place}: {count} candidate event{'s' if count != 1 else ''}, in order")
        head = ""
        width = max(len(v.event) for v in answer.verdicts)
        for number, verdict in enumerate(answer.verdicts, 1):
            if verdict.matched:
                says = "matches" if verdict.event == answer.event else f"matches too, but {answer.event} tags first"
            else:
                says = f"no: {failed_condition(verdict, answer.syscall_note)}"
            lines.append(f"  {number}. {verdict.event:<{width}}  {says}")
    if answer.match is not None:
        lines.append(f"{head}{answer.match.event} tags the message ({place})")
        sets = " ".join(f"{_text(key)}={_text(value)}" for key, value in answer.match.fields)
        lines.append(f"  sets      {sets}")
        if answer.priority is not None:
            lines.append(f"  priority  {answer.priority} ({priority_name(answer.priority)})")
    elif not answer.verdicts:
        missing = "" if answer.group else f" (the message has no {answer.group_field})"
        lines.append(f"{head}no event tags the message: no {message_type} event is filed under {place}{missing}; "
                     f"the groups of {message_type}: {_groups_text(answer.groups)}")
    else:
        count = len(answer.verdicts)
        which = ("the one candidate event of {place} does not match" if count == 1
                 else f"none of the {count} candidate events of {{place}} matches").format(place=place)
        lines.append(f"{head}no event tags the message: {which}" + ("" if explain else " (--explain says why)"))
    return lines


def _verdict_json(verdict: Verdict) -> dict[str, Any]:
    expected: Any = verdict.expected
    if isinstance(expected, re.Pattern):
        expected = {"pattern": _text(expected.pattern)}
    elif expected is not None:
        expected = sorted(_text(value) for value in expected)
    return {"event": verdict.event, "matched": verdict.matched, "condition": verdict.condition,
            "field": verdict.field, "expected": expected,
            "seen": None if verdict.seen is None else _text(verdict.seen),
            "step-limit-hit": verdict.step_limit_hit}


def answer_json(answer: Answer, explain: bool) -> dict[str, Any]:
    """The answer as one JSON object (shape in ``orvik-events match --help``)."""
    out: dict[str, Any] = {
        "event": answer.event,
        "group-field": answer.group_field,
        "group": _text(answer.group),
        "candidates": len(answer.verdicts),
        "sets": {} if answer.match is None else {_text(k): _text(v) for k, v in answer.match.fields},
        "priority": None if answer.priority is None else {
            "value": answer.priority, "facility": answer.priority >> 3, "severity": answer.priority & 7,
            "name": priority_name(answer.priority)},
    }
    if not answer.verdicts:
        out["groups"] = answer.groups
    if explain:
        out["explain"] = [_verdict_json(verdict) for verdict in answer.verdicts]
    return out


# --------------------------------------------------------------------------- examples


@dataclass
class ExampleProblem:
    """An example that fails, or one that cannot be read: ``number`` counts from 1 (0: the key)."""

    event_id: str
    kind: str
    number: int
    example: str
    message: str


def _example_text(example: object) -> str:
    """An example as a reader finds it in the file, cut short when long."""
    if isinstance(example, str):
        return json.dumps(_short(example, 60), ensure_ascii=False)
    try:
        return _short(json.dumps(example, ensure_ascii=False, default=repr), 60)
    except ValueError:
        return _short(repr(example), 60)


def _judge(event_id: str, kind: str, answer: Answer) -> str | None:
    """Why an example fails (None when it holds)."""
    mine = next((v for v in answer.verdicts if v.event == event_id), None)
    place = f"{answer.group_field} {_quoted(answer.group)}"
    if kind == "examples":
        if answer.event == event_id:
            return None
        if mine is None:
            return f"not tagged: the event is not filed under {place}"
        if mine.matched:
            return f"tagged by {answer.event} first"
        return f"not tagged: {failed_condition(mine, answer.syscall_note)}"
    if mine is None:
        return f"not a message of the event's group: {place} (it shows nothing)"
    if answer.event == event_id:
        return "tagged by the event: it passes every check"
    return None


def _enabled_alone(loaded: LoadedCatalogue, event_id: str) -> LoadedCatalogue:
    """The catalogue as read with this one event enabled."""
    settings = dict(loaded.settings)
    settings[event_id] = {**settings[event_id], "enabled": "1"}
    return catalogue_from_settings(settings)


def example_problems(loaded: LoadedCatalogue, local_host: bytes | None = None) -> Iterator[ExampleProblem]:
    """Every example of every event (a disabled one's as if enabled) that fails or cannot be read."""
    triers: dict[str, Trier] = {}

    def trier_of(catalogue: LoadedCatalogue, message_type: str) -> Trier:
        return Trier(catalogue.events.get_event_groups(message_type), message_type,
                     default_group_field(message_type))

    for event_id, settings in loaded.settings.items():
        kinds = [kind for kind in EXAMPLE_KINDS if kind in settings]
        message_type = settings.get("message-type")
        if not kinds or not isinstance(message_type, str):
            continue
        try:
            if settings.get("enabled") == "1":
                if message_type not in triers:
                    triers[message_type] = trier_of(loaded, message_type)
                trier = triers[message_type]
            else:
                trier = trier_of(_enabled_alone(loaded, event_id), message_type)
        except Exception as exc:
            yield ExampleProblem(event_id, kinds[0], 0, "", f"the examples cannot be run: the event, enabled, "
                                                            f"cannot be loaded: {type(exc).__name__}: {exc}")
            continue
        for kind in kinds:
            examples = settings[kind]
            if not isinstance(examples, list):
                yield ExampleProblem(event_id, kind, 0, _example_text(examples),
                                     f"is {type(examples).__name__}, not a list of lines or tables")
                continue
            for number, example in enumerate(examples, 1):
                yield from _example_problem(trier, event_id, kind, number, example, local_host)


def _example_problem(trier: Trier, event_id: str, kind: str, number: int, example: object,
                     local_host: bytes | None) -> Iterator[ExampleProblem]:
    text = _example_text(example)
    try:
        if isinstance(example, str):
            fields = fields_from_line(trier.message_type, example, local_host)
        elif isinstance(example, dict):
            fields = fields_from_table(example)
        else:
            raise InputError(f"is {type(example).__name__}, not a line or a table")
    except InputError as exc:
        yield ExampleProblem(event_id, kind, number, text, f"malformed: {exc}")
        return
    problem = _judge(event_id, kind, trier.answer(fields))
    if problem is not None:
        yield ExampleProblem(event_id, kind, number, text, problem)
