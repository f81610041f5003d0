"""``orvik-events``: look into the event catalogue as the package's filters will see it.

Subcommands:

``show``
    Loads the catalogue through the events module and prints its event-group index: message
    type, group value, and per event its identifier, syslog facility and severity, filter and
    exclude values (converted audit values beside the names they came from) and regular
    expressions.  ``--json`` prints one object instead (shape below).
``check``
    Loads the catalogue and reports whatever the processing turns silently into something else:
    unknown facility and severity names, syscall names and open-flag words the convertor drops,
    events filed under no group, filters left empty, open flags left unconverted, audit filters
    of events whose message type is not exactly "audit", examples and counter-examples that
    their event does not tag first or tags (run through the parser's matcher; a disabled event's
    as if it were enabled) and entries that cannot be read.  Exit status 0 when clean, 1 with
    warnings, 2 when the catalogue cannot be loaded.
``match TYPE NAME=VALUE...``, ``match TYPE --line LINE``
    One message through the parser's own matcher: the event that tags it, the fields and
    priority it sets; ``--explain`` adds every candidate event and the first check it failed.
``syscall NAME|NUMBER``, ``flags WORDS|HEX``
    The audit convertor's answer, in either direction.
``audit-rules``
    The audit rules that the catalogue's events ask for.

``show --json`` prints::

    {"message-types": {TYPE: {GROUP: [EVENT, ...], ...}, ...},
     "disabled": [EVENT-ID, ...],
     "read": {"settings-dirs": [DIR, ...], "files": [FILE, ...], "user-file": FILE | null}}

    EVENT = {"event-id": str,
             "facility": null | {"code": int | null, "written": <value as written>},
             "severity": null | {"code": int | null, "written": <value as written>},
             "filter-values": {FIELD: [{"value": <value>, "name": str | null}, ...]},
             "exclude-values": {FIELD: [<value>, ...]},
             "filter-regular-expressions": {FIELD: <pattern text>},
             "origin": {KEY: {"file": str, "line": int | null,     (with --origin only)
                              "section": str | null, "key": str | null}}}

"name" is the syscall or flag name a converted audit value came from, else null.  Objects keep
the catalogue's order.  Values that JSON cannot hold are given as their repr.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import re
import sys
import textwrap
import traceback
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, TextIO, cast

from syslog_ng_mod_orvik import loading
from syslog_ng_mod_orvik.audit_rules import overlaps
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    DEFAULT_SETTINGS_DIR,
    LOCAL_DIR_VARIABLE,
    LOCAL_SETTINGS_DIR,
    SETTINGS_DIR_VARIABLE,
    USER_FILE_VARIABLE,
    USER_SETTINGS_FILE,
    EventSettingsError,
    ModOrvikEventsLoader,
    one_line,
)
from syslog_ng_mod_orvik.loading import DEFAULT_USER_FILE, LoadedCatalogue

PROG = "orvik-events"

Settings = dict[str, Any]

# Keys and fields the processing acts on.
FACILITY = "message-syslog-facility"
SEVERITY = "message-syslog-priority"
GROUPS = "message-group-values"
FILTERS = "filter-values"
EXCLUDES = "exclude-values"
REGEXES = "filter-regular-expressions"
SYSCALL = ".auditd.syscall"
A2 = ".auditd.a2"
OPEN_CALLS = ("open", "openat")

_HEX = re.compile(r"(?:0[xX])?[0-9a-fA-F]+")


class CliError(Exception):
    """A failure already worded for the user: printed as one line, exit status 2."""


# --------------------------------------------------------------------------- loading


@dataclass
class Catalogue:
    """One fresh load: its index, and every event as written and as processed, by event
    identifier."""

    loaded: LoadedCatalogue
    index: dict[str, dict[str, list[Settings]]]
    raw: dict[str, Settings]
    processed: dict[str, Settings]
    convertor: Any
    ids: dict[int, str] = field(default_factory=dict)

    def event_id(self, settings: Settings) -> str:
        return self.ids.get(id(settings)) or str(settings.get("event-id", "?"))


def _user_file(user_config: str | None) -> Any:
    return DEFAULT_USER_FILE if user_config is None else user_config


def load_catalogue(settings_dir: str | None, user_config: str | None) -> Catalogue:
    """Builds a fresh catalogue instance, leaving the process-wide one alone."""
    try:
        loaded = loading.load_catalogue(settings_dir, _user_file(user_config))
    except EventSettingsError as exc:
        raise CliError(str(exc)) from exc
    except Exception as exc:
        raise CliError(_describe(exc)) from exc
    processed = dict(loaded.processed)
    ids = {id(settings): event_id for event_id, settings in processed.items()}
    return Catalogue(loaded, loaded.index(), dict(loaded.settings), processed, _convertor(), ids)


def load_raw(settings_dir: str | None, user_config: str | None) -> dict[str, Settings]:
    try:
        loaded: Mapping[str, Settings] = cast(
            Any, ModOrvikEventsLoader.load_event_settings(settings_dir, _user_file(user_config)))
        return dict(loaded.items())
    except EventSettingsError as exc:
        raise CliError(str(exc)) from exc
    except Exception as exc:
        raise CliError(_describe(exc)) from exc


def _describe(exc: BaseException) -> str:
    kind = type(exc)
    name = kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
    return one_line(f"{name}: {exc}" if str(exc) else name)


def _where(cat: Catalogue, event_id: str, key: str | None, message: str, field: str | None = None) -> str:
    """``file:line: event: key: [field: ]message`` with as much of the place as the loader knows."""
    origin = cat.loaded.origin(event_id, key, field) if key is not None else None
    if origin is None:
        origin = cat.loaded.origin(event_id)
    place = ""
    if origin is not None:
        place = f"{origin.path}:{origin.line}: " if origin.line is not None else f"{origin.path}: "
    what = ": ".join(part for part in (event_id, key, field) if part is not None)
    return one_line(f"{place}{what}: {message}")


# --------------------------------------------------------------------------- audit conversion


def _audit_fields(raw: Settings) -> tuple[bool, bool]:
    """Whether the processing converted the syscall and the open-flag filters of an event, judged
    on its settings as written (the same tests the processing makes)."""
    filters = raw.get(FILTERS)
    if raw.get("message-type") != "audit" or not filters or not isinstance(filters, Mapping):
        return False, False
    syscalls = _as_list(filters.get(SYSCALL, []))
    return SYSCALL in filters, A2 in filters and any(name in syscalls for name in OPEN_CALLS)


def _as_list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else [value]


@dataclass
class Converted:
    """A converted filter: each kept value with the name it came from, and the names dropped."""

    kept: list[tuple[Any, Any]]
    dropped: list[Any]


def _convert_field(raw_values: Any, processed: Any, convert: Callable[[Any], Any],
                   name_of: Callable[[str], Any], skip_false: bool) -> Converted:
    names: dict[str, Any] = {}
    dropped: list[Any] = []
    for written in _as_list(raw_values):
        if skip_false and not written:
            dropped.append(written)
            continue
        result = convert(written)
        if not result:
            dropped.append(written)
        elif str(result) != str(written):
            names.setdefault(str(result), written)
    kept = []
    for value in _as_list(processed):
        kept.append((value, names.get(str(value)) or name_of(str(value))))
    return Converted(kept, dropped)


def _filter_values(cat: Catalogue, raw: Settings, processed: Settings) -> dict[str, list[tuple[Any, Any]]]:
    """Every filter field's processed values, each with the name it came from (None if it was
    not converted)."""
    conv_syscall, conv_a2 = _audit_fields(raw)
    raw_filters = raw.get(FILTERS) or {}
    out: dict[str, list[tuple[Any, Any]]] = {}
    for name, values in (processed.get(FILTERS) or {}).items():
        if name == SYSCALL and conv_syscall:
            out[name] = _syscalls(cat, raw_filters.get(name), values).kept
        elif name == A2 and conv_a2:
            out[name] = _flags(cat, raw_filters.get(name), values).kept
        else:
            out[name] = [(value, None) for value in _as_list(values)]
    return out


def _syscalls(cat: Catalogue, raw_values: Any, processed: Any) -> Converted:
    conv = cat.convertor
    return _convert_field(raw_values, processed, conv.convert_syscall, conv.syscall_name, False)


def _flags(cat: Catalogue, raw_values: Any, processed: Any) -> Converted:
    conv = cat.convertor
    return _convert_field(raw_values, processed, conv.convert_open_flags, conv.open_flag_words, True)


# --------------------------------------------------------------------------- show


def _code(processed: Settings, raw: Settings, key: str) -> dict[str, Any] | None:
    if key not in processed:
        return None
    value = processed[key]
    code = value if isinstance(value, int) and not isinstance(value, bool) else None
    return {"code": code, "written": raw.get(key, value)}


def _pattern_text(pattern: Any) -> Any:
    return pattern.pattern if isinstance(pattern, re.Pattern) else pattern


def _origin_json(cat: Catalogue, event_id: str) -> dict[str, Any]:
    """Per key, the file and line that set it, or the user-file section and key that replaced it."""
    origins = cat.loaded.origins.get(event_id) or {}
    return {key: {"file": str(o.path), "line": o.line, "section": o.section, "key": o.key}
            for key, o in origins.items()}


def _event_json(cat: Catalogue, settings: Settings, origin: bool = False) -> dict[str, Any]:
    event_id = cat.event_id(settings)
    raw = cat.raw.get(event_id, {})
    shown = _event_fields(cat, event_id, raw, settings)
    if origin:
        shown["origin"] = _origin_json(cat, event_id)
    return shown


def _event_fields(cat: Catalogue, event_id: str, raw: Settings, settings: Settings) -> dict[str, Any]:
    return {
        "event-id": event_id,
        "facility": _code(settings, raw, FACILITY),
        "severity": _code(settings, raw, SEVERITY),
        "filter-values": {
            name: [{"value": value, "name": source} for value, source in values]
            for name, values in _filter_values(cat, raw, settings).items()
        },
        "exclude-values": {name: _as_list(values) for name, values in (settings.get(EXCLUDES) or {}).items()},
        "filter-regular-expressions": {
            name: _pattern_text(pattern) for name, pattern in (settings.get(REGEXES) or {}).items()
        },
    }


def _plain(value: Any) -> str:
    """A value as text: bare when unambiguous, quoted otherwise."""
    if isinstance(value, str) and value and not re.search(r"[\s,()\"]", value):
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    return json.dumps(value, default=repr)


def _code_text(entry: dict[str, Any] | None) -> str:
    if entry is None:
        return "-"
    if entry["code"] is None:
        return f"none (unknown name {_plain(entry['written'])})"
    if entry["written"] == entry["code"]:
        return str(entry["code"])
    return f"{entry['code']} ({_plain(entry['written'])})"


def _values_text(values: list[Any]) -> str:
    parts = []
    for value in values:
        if isinstance(value, dict):
            name = value["name"]
            value = _plain(value["value"]) + (f" ({name})" if name is not None else "")
            parts.append(value)
        else:
            parts.append(_plain(value))
    return ", ".join(parts) if parts else "(none)"


def _origin_text(origin: Mapping[str, Any]) -> str:
    place = origin["file"] if origin["line"] is None else f"{origin['file']}:{origin['line']}"
    if origin["section"] is None:
        return place
    return f"{place}, user file section [{origin['section']}] key {origin['key']}"


def _show_text(index: Mapping[str, Mapping[str, list[dict[str, Any]]]], out: TextIO) -> None:
    width = len("severity")
    for message_type, groups in index.items():
        print(f"message type {_plain(message_type)}", file=out)
        if not groups:
            print("  (no groups)", file=out)
        for group, events in groups.items():
            print(f"  group {_plain(group)}", file=out)
            for event in events:
                print(f"    event {event['event-id']}", file=out)
                rows = [("facility", [_code_text(event["facility"])]),
                        ("severity", [_code_text(event["severity"])])]
                for label, key in (("filter", FILTERS), ("exclude", EXCLUDES)):
                    lines = [f"{name}: {_values_text(values)}" for name, values in event[key].items()]
                    rows.append((label, lines))
                # Expressions as written: quoting would double every backslash.
                rows.append(("regex", [f"{name}: {text if isinstance(text, str) and text else _plain(text)}"
                                       for name, text in event[REGEXES].items()]))
                if "origin" in event:
                    rows.append(("origin", [f"{key}: {_origin_text(o)}" for key, o in event["origin"].items()]))
                for label, lines in rows:
                    for number, line in enumerate(lines or ["-"]):
                        print(f"      {(label if number == 0 else ''):<{width}}  {line}", file=out)


def _read_json(cat: Catalogue) -> dict[str, Any]:
    loaded = cat.loaded
    return {"settings-dirs": [str(folder) for folder in loaded.settings_dirs],
            "files": [str(path) for path in loaded.files],
            "user-file": None if loaded.user_file is None else str(loaded.user_file)}


def _disabled(cat: Catalogue) -> list[str]:
    return [event_id for event_id, raw in cat.raw.items() if raw.get("enabled") != "1"]


def cmd_show(args: argparse.Namespace, out: TextIO) -> int:
    cat = load_catalogue(args.settings_dir, args.user_config)
    if args.type is not None:
        groups: Any = cat.loaded.events.get_event_groups(args.type)
        if groups is None:
            print(f"{PROG}: no enabled event has message type {_plain(args.type)}", file=sys.stderr)
            return 1
        selected: dict[str, Any] = {args.type: groups}
        disabled = [event_id for event_id in _disabled(cat) if cat.raw[event_id].get("message-type") == args.type]
    else:
        selected = cat.index
        disabled = _disabled(cat)
    shown = {
        message_type: {group: [_event_json(cat, s, args.origin) for s in events] for group, events in groups.items()}
        for message_type, groups in selected.items()
    }
    if args.json:
        json.dump({"message-types": shown, "disabled": disabled, "read": _read_json(cat)}, out,
                  indent=2, default=repr)
        out.write("\n")
        return 0
    _show_text(shown, out)
    if disabled:
        print("disabled events", file=out)
        for event_id in disabled:
            print(f"  event {_plain(event_id)}  (disabled)", file=out)
    read = _read_json(cat)
    print("read", file=out)
    for label, folder in zip(("settings directory", "local directory"), read["settings-dirs"]):
        print(f"  {label:<18}  {folder}", file=out)
    print(f"  user file           {read['user-file'] or '(none)'}", file=out)
    return 0


# --------------------------------------------------------------------------- check


@dataclass
class Finding:
    event_id: str
    key: str | None
    message: str
    field: str | None = None


def _has_group(groups: Any) -> bool:
    if not groups:
        return False
    try:
        return any(isinstance(group, str) for group in groups)
    except TypeError:
        return False


def _check_event(cat: Catalogue, event_id: str, raw: Settings, processed: Settings) -> Iterator[Finding]:
    for key, what in ((FACILITY, "facility"), (SEVERITY, "severity")):
        if raw.get(key) and processed.get(key) is None:
            yield Finding(event_id, key, f"{_plain(raw[key])} is no syslog {what} name: the event gets none")
    groups = processed.get(GROUPS, [""])
    if not _has_group(groups):
        yield Finding(event_id, GROUPS, f"{_plain(raw.get(GROUPS))} names no group: the event is filed under none")

    raw_filters = raw.get(FILTERS) or {}
    conv_syscall, conv_a2 = _audit_fields(raw)
    if conv_syscall:
        dropped = _syscalls(cat, raw_filters[SYSCALL], processed[FILTERS][SYSCALL]).dropped
        for name in dropped:
            yield Finding(event_id, FILTERS, f"{_plain(name)} is no known syscall: dropped", SYSCALL)
    if conv_a2:
        dropped = _flags(cat, raw_filters[A2], processed[FILTERS][A2]).dropped
        for words in dropped:
            what = f"{_plain(words)} are no known open flags" if words else "an empty entry is"
            yield Finding(event_id, FILTERS, f"{what}: dropped", A2)
    elif A2 in raw_filters and raw.get("message-type") == "audit":
        yield Finding(event_id, FILTERS, f"left as written, not converted: the {SYSCALL} filter "
                                         "names neither open nor openat", A2)
    message_type = raw.get("message-type")
    audit_fields = [name for name in (SYSCALL, A2) if name in raw_filters]
    if (audit_fields and message_type != "audit" and isinstance(message_type, str)
            and message_type.strip().lower() == "audit"):
        yield Finding(event_id, "message-type", f"{_plain(message_type)} is not \"audit\": "
                                                f"{', '.join(audit_fields)} stay as written")
    for name, values in (processed.get(FILTERS) or {}).items():
        if isinstance(values, list) and not values:
            yield Finding(event_id, FILTERS, "the filter is empty after conversion", str(name))
    yield from _regex_findings(event_id, processed)


def _regex_findings(event_id: str, processed: Settings) -> Iterator[Finding]:
    """Expressions the bounded matcher leaves to re, and expressions prone to catastrophic
    backtracking (which the bound turns into misses on long fields)."""
    from syslog_ng_mod_orvik.mod_orvik_regex import BoundedPattern, backtracking_risk

    for name, pattern in (processed.get(REGEXES) or {}).items():
        if not isinstance(pattern, re.Pattern):
            continue
        fallback = BoundedPattern(pattern).fallback_reason
        if fallback is not None:
            yield Finding(event_id, REGEXES, f"matched by re without a step bound: uses {fallback}", str(name))
        risk = backtracking_risk(pattern)
        if risk is not None:
            yield Finding(event_id, REGEXES, f"prone to catastrophic backtracking: {risk}", str(name))


def _catalogue_findings(cat: Catalogue) -> list[str]:
    """Warnings about the catalogue as a whole, each a finished line."""
    loaded = cat.loaded
    lines = list(loaded.warnings)
    if not loaded.files:
        where = " or ".join(str(folder) for folder in loaded.settings_dirs)
        lines.append(f"{where}: warning: no *.toml settings file here: the catalogue is empty")
    elif not cat.raw:
        lines.append(f"{loaded.settings_dirs[0]}: warning: the settings files hold no event: the catalogue is empty")
    return [one_line(line) for line in lines]


def _zero_flags(cat: Catalogue, event_id: str, raw: Settings) -> Iterator[Finding]:
    """Flag words that convert to nothing: they look like a condition and add none."""
    if not _audit_fields(raw)[1]:
        return
    for words in _as_list((raw.get(FILTERS) or {}).get(A2, [])):
        if not isinstance(words, str):
            continue
        for word in (part.strip() for part in words.split("|")):
            if word and word != "O_RDONLY" and cat.convertor.convert_open_flags(word) == "0":
                yield Finding(event_id, FILTERS, f"{word} converts to 0 on this machine: {_plain(words)} "
                                                 f"matches as if {word} were not written", A2)


def _rule_overlaps(raw: Mapping[str, Settings]) -> list[Finding]:
    """Rules of two enabled events that share records no order can share out."""
    return [Finding(o.first_event, "message-audit-rules",
                    f"{o.first_rule!r} and {o.second_event}'s {o.second_rule!r} match some of the same "
                    f"records: they get the key of the first, and {o.second_event} misses them")
            for o in overlaps(raw)]


def _example_findings(cat: Catalogue) -> list[Finding]:
    """Examples their event does not tag first, counter-examples it tags, and examples that
    cannot be read; each placed at its key."""
    from syslog_ng_mod_orvik.matching import example_problems

    findings = []
    for p in example_problems(cat.loaded):
        what = f"entry {p.number} {p.example}: " if p.number else ""
        findings.append(Finding(p.event_id, p.kind, f"{what}{p.message}"))
    return findings


def cmd_check(args: argparse.Namespace, out: TextIO) -> int:
    cat = load_catalogue(args.settings_dir, args.user_config)
    findings: list[Finding] = []
    disabled = 0
    for event_id, raw in cat.raw.items():
        if "message-type" not in raw:
            findings.append(Finding(event_id, None, "no message-type: no parser's message-type option "
                                                         "selects this event"))
        if raw.get("enabled") != "1":
            disabled += 1
            continue
        if GROUPS not in raw:
            findings.append(Finding(event_id, None, 'no message-group-values: the event is filed under the '
                                    'group "" and so applies to every message whose group field is empty or '
                                    "missing"))
        findings.extend(_check_event(cat, event_id, raw, cat.processed[event_id]))
        findings.extend(_zero_flags(cat, event_id, raw))
    findings.extend(_rule_overlaps(cat.raw))
    findings.extend(_example_findings(cat))
    lines = _catalogue_findings(cat)
    lines += [_where(cat, f.event_id, f.key, f"warning: {f.message}", f.field) for f in findings]
    for line in lines:
        print(line, file=out)
    total = len(cat.raw)
    noun = "warning" if len(lines) == 1 else "warnings"
    print(f"{total} events: {total - disabled} enabled, {disabled} disabled; {len(lines)} {noun}", file=out)
    return 1 if lines else 0


# --------------------------------------------------------------------------- match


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


def cmd_match(args: argparse.Namespace, out: TextIO) -> int:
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
    cat = load_catalogue(args.settings_dir, args.user_config)
    groups = cat.loaded.events.get_event_groups(args.type)
    if not groups:
        types = ", ".join(_plain(t) for t in cat.loaded.message_types()) or "none"
        print(f"{PROG}: no enabled event has message type {_plain(args.type)} (the catalogue's: {types})",
              file=sys.stderr)
    trier = Trier(groups, args.type, args.group_field or default_group_field(args.type))
    status = 0
    for number, fields in messages:
        if isinstance(fields, InputError):
            status = 2
            if args.json:
                json.dump({"line": number, "error": str(fields)}, out)
                out.write("\n")
            print(f"{PROG}: line {number}: {fields}", file=sys.stderr)
            continue
        answer = trier.answer(fields)
        if answer.match is None:
            status = max(status, 1)
        if args.json:
            shown = answer_json(answer, args.explain)
            json.dump(shown if number is None else {"line": number, **shown}, out, ensure_ascii=False)
            out.write("\n")
        else:
            head = "" if number is None else f"line {number}: "
            for text in answer_text(answer, args.type, args.explain, head):
                print(one_line(text), file=out)
    return status


# --------------------------------------------------------------------------- convertor


def _convertor() -> Any:
    from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor

    return ModOrvikAuditConvertor()


def _answer(answer: Any, what: str, text: str, out: TextIO) -> int:
    if not answer:
        print(f"{PROG}: unknown {what} {_plain(text)}", file=sys.stderr)
        return 1
    print(answer, file=out)
    return 0


def cmd_syscall(args: argparse.Namespace, out: TextIO) -> int:
    conv = _convertor()
    text: str = args.syscall
    answer = conv.syscall_name(text) if text.isdigit() else conv.convert_syscall(text)
    return _answer(answer, "syscall", text, out)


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


def cmd_flags(args: argparse.Namespace, out: TextIO) -> int:
    conv = _convertor()
    text: str = args.flags
    if _HEX.fullmatch(text):
        digits = text[2:] if text[:2].lower() == "0x" else text
        answer = flag_words(conv, int(digits, 16))
    else:
        answer = conv.convert_open_flags(text)
    return _answer(answer, "open flags", text, out)


# --------------------------------------------------------------------------- audit rules


def cmd_audit_rules(args: argparse.Namespace, out: TextIO) -> int:
    raw = load_raw(args.settings_dir, args.user_config)
    try:
        from syslog_ng_mod_orvik.audit_rules import audit_rules_text
    except ImportError as exc:
        raise CliError(f"audit rules are not available in this installation ({exc})") from exc
    if args.diff is not None:
        return _audit_rules_diff(raw, args.diff, out)
    text = audit_rules_text(raw)
    out.write(text if text.endswith("\n") or not text else text + "\n")
    return 0


def _audit_rules_diff(raw: dict[str, Settings], source: str, out: TextIO) -> int:
    """Compares the rules the enabled events need with ``auditctl -l`` output: exit 0 when the
    same, 1 when some are missing or extra, or in force in an order that takes records from
    the rules they shadow."""
    from syslog_ng_mod_orvik.audit_rules import diff_rules, enabled_rules, misordered, ordered_rules, read_rules

    try:
        if source == "-":
            lines = sys.stdin.read().splitlines()
        else:
            with open(source, encoding="utf-8") as listing:
                lines = listing.read().splitlines()
    except (OSError, UnicodeDecodeError) as exc:
        raise CliError(f"{source}: {exc.strerror if isinstance(exc, OSError) else exc}") from exc
    conv = _convertor()

    def number(name: str) -> int | None:
        found = conv.convert_syscall(name)
        return int(found) if found else None

    needed = ordered_rules(list(enabled_rules(raw)))
    in_force = read_rules(lines)
    missing, extra = diff_rules(needed, in_force, syscall_number=number)
    for rule in missing:
        print(f"missing: {rule}", file=out)
    for rule in extra:
        print(f"extra: {rule}", file=out)
    # First match wins: a broad rule in force before a narrow one takes the narrow one's records.
    order = misordered(in_force, syscall_number=number)
    for narrow, broad in order:
        print(f"order: {narrow} must come before {broad}", file=out)
    print(f"{len(needed)} rules needed, {len(in_force)} in force: {len(missing)} missing, {len(extra)} extra",
          file=out)
    return 1 if missing or extra or order else 0


# --------------------------------------------------------------------------- entry point


class _HelpFormatter(argparse.HelpFormatter):
    """Wraps at blanks only: a path stays whole on its line."""

    def _split_lines(self, text: str, width: int) -> list[str]:
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False)

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        return textwrap.fill(" ".join(text.split()), width, initial_indent=indent, subsequent_indent=indent,
                             break_on_hyphens=False)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, formatter_class=_HelpFormatter, description="Look into the orvik event catalogue as syslog-ng's orvik parser sees it.",
        epilog="show, check, match and audit-rules read the settings; syscall and flags ask the audit convertor only. "
               "Exit status 0 on success, 1 for warnings or an unknown name, 2 for an error.")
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
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    add_parser = commands.add_parser

    def command(name: str, **options: Any) -> argparse.ArgumentParser:
        return add_parser(name, formatter_class=_HelpFormatter, **options)

    show = command(
        "show", parents=[where], help="print the event-group index, the disabled events and the places read",
        description="Print the event-group index as the filters see it: per message type and group value "
                    "each enabled event with its codes, filter and exclude values and expressions; then the "
                    "disabled events, and the settings directories and user file read.",
        epilog="The --json shape is described in `pydoc syslog_ng_mod_orvik.cli`.")
    show.add_argument("--type", metavar="TYPE", help="only the events of this message type (e.g. audit, syslog)")
    show.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    show.add_argument("--origin", action="store_true",
                      help="for each event and key, the file and line that set it, or the user file's section "
                           "and key that replaced it (in --json under \"origin\")")
    show.set_defaults(func=cmd_show)

    check = command(
        "check", parents=[where], help="check the settings before a reload",
        description="Load the settings as syslog-ng's parser will and report what it would refuse (exit "
                    "status 2, the error as file:line: event: key: reason) or turn silently into something "
                    "else (exit status 1, one warning a line), and run every event's examples and "
                    "counter-examples through the parser's matcher (a warning for each that fails); 0 when "
                    "clean.")
    check.set_defaults(func=cmd_check)

    match = command(
        "match", parents=[where], help="try one message (or a line each from standard input) against the catalogue",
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
    match.add_argument("type", metavar="TYPE", help="the message type of the parser (e.g. audit, syslog)")
    match.add_argument("fields", metavar="NAME=VALUE", nargs="*",
                       help="a field of the message (e.g. PROGRAM=sshd 'MESSAGE=Invalid user x from ::1')")
    match.add_argument("--line", metavar="LINE",
                       help="the message as one raw line; - reads lines from standard input, one answer a line")
    match.add_argument("--group-field", metavar="NAME",
                       help="the field whose value selects the candidate events (default: .auditd.key for "
                            "audit, PROGRAM otherwise)")
    match.add_argument("--explain", action="store_true",
                       help="list every candidate event of the group in order, with the first check each one "
                            "failed: field, values or pattern expected, value seen")
    match.add_argument("--json", action="store_true", help="print one JSON object a message instead of text")
    match.set_defaults(func=cmd_match)

    syscall = command("syscall", help="a syscall name to its number on this machine, or back",
                                  description="Print the syscall number of a name, or the name of a number.")
    syscall.add_argument("syscall", metavar="NAME|NUMBER", help="a syscall name (openat) or decimal number (257)")
    syscall.set_defaults(func=cmd_syscall, traceback=False)

    flags = command(
        "flags", help="open-flag words to the hex audit records carry, or back",
        description="Print the hexadecimal value of open-flag words joined by |, as the settings' .auditd.a2 "
                    "values become; or the words of a hexadecimal value from an audit record, as ausearch -i "
                    "shows them.")
    flags.add_argument("flags", metavar="WORDS|HEX", help="open-flag words (O_WRONLY|O_CREAT) or hex (41, 0x8241)")
    flags.set_defaults(func=cmd_flags, traceback=False)

    rules = command(
        "audit-rules", parents=[where], help="print the audit rules the enabled events need",
        description="Print the auditctl rules of the enabled events as a rules file (for "
                    "/etc/audit/rules.d/).")
    rules.add_argument("--diff", metavar="FILE",
                       help="compare with the rules in force (the output of auditctl -l; - for standard input)")
    rules.set_defaults(func=cmd_audit_rules)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    if extra:
        # argparse takes NAME=VALUE words only before the first option; match takes them anywhere.
        if args.command != "match" or any(word.startswith("-") for word in extra):
            parser.error(f"unrecognized arguments: {' '.join(extra)}")
        args.fields += extra
    command: Callable[[argparse.Namespace, TextIO], int] = args.func
    try:
        return command(args, sys.stdout)
    except (CliError, ImportError) as exc:
        if args.traceback:
            traceback.print_exception(exc.__cause__ or exc)
        message = str(exc) if isinstance(exc, CliError) else f"the package is incomplete: {exc}"
        print(f"{PROG}: error: {message}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader went away (`orvik-events show | head`): stop quietly, as other tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
