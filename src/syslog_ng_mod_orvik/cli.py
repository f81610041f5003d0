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
    of events whose message type is not exactly "audit".  Exit status 0 when clean, 1 with
    warnings, 2 when the catalogue cannot be loaded.
``syscall NAME|NUMBER``, ``flags WORDS|HEX``
    The audit convertor's answer, in either direction.
``audit-rules``
    The audit rules that the catalogue's events ask for.

``show --json`` prints::

    {"message-types": {TYPE: {GROUP: [EVENT, ...], ...}, ...}}

    EVENT = {"event-id": str,
             "facility": null | {"code": int | null, "written": <value as written>},
             "severity": null | {"code": int | null, "written": <value as written>},
             "filter-values": {FIELD: [{"value": <value>, "name": str | null}, ...]},
             "exclude-values": {FIELD: [<value>, ...]},
             "filter-regular-expressions": {FIELD: <pattern text>}}

"name" is the syscall or flag name a converted audit value came from, else null.  Objects keep
the catalogue's order.  Values that JSON cannot hold are given as their repr.
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import re
import sys
import traceback
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, TextIO, cast

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    SETTINGS_DIR_VARIABLE,
    USER_FILE_VARIABLE,
    locations_in_environment,
)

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


@contextmanager
def _capturing_load(loader: Any, capture: list[Any]) -> Iterator[None]:
    """Records what the loader hands the catalogue, so every processed mapping is reachable by
    its event identifier, including those filed under no group."""
    name = "load_event_settings"
    had_own = name in vars(loader)
    own = vars(loader).get(name)
    load: Callable[..., Any] = getattr(loader, name)

    def recording(*args: Any, **kwargs: Any) -> Any:
        result = load(*args, **kwargs)
        capture.append((copy.deepcopy(result), result))
        return result

    setattr(loader, name, staticmethod(recording))
    try:
        yield
    finally:
        if had_own:
            setattr(loader, name, own)
        else:
            delattr(loader, name)


@dataclass
class Catalogue:
    """One fresh load: the catalogue class, its index, and every event as written and as
    processed, by event identifier."""

    cls: Any
    instance: Any
    loader: Any
    index: dict[str, dict[str, list[Settings]]]
    raw: dict[str, Settings]
    processed: dict[str, Settings]
    ids: dict[int, str] = field(default_factory=dict)

    def event_id(self, settings: Settings) -> str:
        return self.ids.get(id(settings)) or str(settings.get("event-id", "?"))

    @property
    def convertor(self) -> Any:
        return self.cls._ModOrvikEvents__audit_convertor


def load_catalogue(settings_dir: str | None, user_config: str | None) -> Catalogue:
    """Builds a fresh catalogue instance, leaving the process-wide one alone."""
    from syslog_ng_mod_orvik.config.mod_orvik_events import ModOrvikEvents
    from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
        EventSettingsError,
        ModOrvikEventsLoader,
    )

    cls: Any = ModOrvikEvents.__wrapped__
    capture: list[Any] = []
    with locations_in_environment(settings_dir, user_config):
        try:
            with _capturing_load(ModOrvikEventsLoader, capture):
                instance = cls.__new__(cls)
                cls.__init__(instance)
        except EventSettingsError as exc:
            raise CliError(str(exc)) from exc
        except Exception as exc:
            if not capture:
                raise CliError(_describe(exc)) from exc
            raise CliError(_locate_failure(exc, cls, ModOrvikEventsLoader, capture[0][0])) from exc
    raw, processed = (dict(part.items()) for part in capture[0])
    index: dict[str, dict[str, list[Settings]]] = instance._ModOrvikEvents__settings
    ids = {id(settings): event_id for event_id, settings in processed.items()}
    return Catalogue(cls, instance, ModOrvikEventsLoader, index, raw, processed, ids)


def load_raw(settings_dir: str | None, user_config: str | None) -> dict[str, Settings]:
    from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
        EventSettingsError,
        ModOrvikEventsLoader,
    )

    with locations_in_environment(settings_dir, user_config):
        try:
            loaded: Mapping[str, Settings] = cast(Any, ModOrvikEventsLoader.load_event_settings())
            return dict(loaded.items())
        except EventSettingsError as exc:
            raise CliError(str(exc)) from exc
        except Exception as exc:
            raise CliError(_describe(exc)) from exc


def _describe(exc: BaseException) -> str:
    kind = type(exc)
    name = kind.__name__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__name__}"
    return f"{name}: {exc}" if str(exc) else name


# The steps of the per-event sequence, in order, with the key each one works on.
_STEPS = (
    ("_ModOrvikEvents__ensure_value_list", None),
    ("_ModOrvikEvents__process_severity", SEVERITY),
    ("_ModOrvikEvents__process_facility", FACILITY),
    ("_ModOrvikEvents__process_regular_expressions", REGEXES),
    ("_ModOrvikEvents__process_audit_settings", FILTERS),
)


def _locate_failure(exc: BaseException, cls: Any, loader: Any, raw: Any) -> str:
    """Names the event and key that made the load fail, by running the steps again on copies of
    each event's settings until one fails the same way."""
    for event_id, settings in raw.items():
        if not isinstance(settings, Mapping) or "enabled" not in settings:
            return _where(loader, str(event_id), "enabled", _describe(exc))
        if settings["enabled"] != "1":
            continue
        trial: Settings = copy.deepcopy(dict(settings))
        for step, key in _STEPS:
            try:
                getattr(cls, step)(trial)
            except Exception as again:
                if type(again) is type(exc):
                    return _where(loader, str(event_id), key, _describe(exc), _failed_field(trial, key))
                break
        groups = trial.get(GROUPS, [""])
        try:
            iter(groups)
        except TypeError:
            return _where(loader, str(event_id), GROUPS, _describe(exc))
    return _describe(exc)


def _failed_field(trial: Settings, key: str | None) -> str | None:
    """The expression that failed to compile: the step stops at it, so it is the first one that
    is still text."""
    if key != REGEXES:
        return None
    return next((str(name) for name, value in trial[REGEXES].items() if not isinstance(value, re.Pattern)), None)


def _where(loader: Any, event_id: str, key: str | None, message: str, field: str | None = None) -> str:
    """``file:line: event: key: [field: ]message`` with as much of the place as the loader knows."""
    source = None
    if key is not None:
        source = loader.source_of(event_id, key, field) if field is not None else loader.source_of(event_id, key)
    if source is None:
        source = loader.source_of(event_id)
    place = ""
    if source is not None:
        path, line = source
        place = f"{path}:{line}: " if line is not None else f"{path}: "
    what = ": ".join(part for part in (event_id, key, field) if part is not None)
    return f"{place}{what}: {message}"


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


def _event_json(cat: Catalogue, settings: Settings) -> dict[str, Any]:
    event_id = cat.event_id(settings)
    raw = cat.raw.get(event_id, {})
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
                for label, lines in rows:
                    for number, line in enumerate(lines or ["-"]):
                        print(f"      {(label if number == 0 else ''):<{width}}  {line}", file=out)


def cmd_show(args: argparse.Namespace, out: TextIO) -> int:
    cat = load_catalogue(args.settings_dir, args.user_config)
    if args.type is not None:
        groups = cat.instance.get_event_groups(args.type)
        if groups is None:
            print(f"{PROG}: no enabled event has message type {_plain(args.type)}", file=sys.stderr)
            return 1
        selected = {args.type: groups}
    else:
        selected = cat.index
    shown = {
        message_type: {group: [_event_json(cat, s) for s in events] for group, events in groups.items()}
        for message_type, groups in selected.items()
    }
    if args.json:
        json.dump({"message-types": shown}, out, indent=2, default=repr)
        out.write("\n")
    else:
        _show_text(shown, out)
    return 0


# --------------------------------------------------------------------------- check


@dataclass
class Finding:
    event_id: str
    key: str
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


def cmd_check(args: argparse.Namespace, out: TextIO) -> int:
    cat = load_catalogue(args.settings_dir, args.user_config)
    findings: list[Finding] = []
    disabled = 0
    for event_id, raw in cat.raw.items():
        if raw.get("enabled") != "1":
            disabled += 1
            continue
        findings.extend(_check_event(cat, event_id, raw, cat.processed[event_id]))
    for finding in findings:
        print(_where(cat.loader, finding.event_id, finding.key, f"warning: {finding.message}", finding.field),
              file=out)
    total = len(cat.raw)
    noun = "warning" if len(findings) == 1 else "warnings"
    print(f"{total} events: {total - disabled} enabled, {disabled} disabled; {len(findings)} {noun}", file=out)
    return 1 if findings else 0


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


def cmd_flags(args: argparse.Namespace, out: TextIO) -> int:
    conv = _convertor()
    text: str = args.flags
    if _HEX.fullmatch(text):
        digits = text[2:] if text[:2].lower() == "0x" else text
        answer = conv.open_flag_words(format(int(digits, 16), "x"))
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
    text = audit_rules_text(raw)
    out.write(text if text.endswith("\n") or not text else text + "\n")
    return 0


# --------------------------------------------------------------------------- entry point


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=PROG, description="Look into the orvik event catalogue.")
    where = argparse.ArgumentParser(add_help=False)
    where.add_argument("--settings-dir", metavar="DIR",
                       help=f"event settings directory (default: ${SETTINGS_DIR_VARIABLE} or the packaged one)")
    where.add_argument("--user-config", metavar="FILE",
                       help=f"user settings file (default: ${USER_FILE_VARIABLE} or /etc/orvik-syslog.conf)")
    where.add_argument("--traceback", action="store_true", help="print the full traceback of a failure")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    show = commands.add_parser("show", parents=[where], help="print the event-group index",
                               description="Print the event-group index as the filters see it.",
                               epilog="The --json shape is described in `pydoc syslog_ng_mod_orvik.cli`.")
    show.add_argument("--type", metavar="TYPE", help="only this message type")
    show.add_argument("--json", action="store_true", help="print JSON instead of text")
    show.set_defaults(func=cmd_show)

    check = commands.add_parser("check", parents=[where], help="report settings the processing changes silently",
                                description="Exit status 0 when clean, 1 with warnings, 2 on an error.")
    check.set_defaults(func=cmd_check)

    syscall = commands.add_parser("syscall", help="syscall name to number or back")
    syscall.add_argument("syscall", metavar="NAME|NUMBER")
    syscall.set_defaults(func=cmd_syscall, traceback=False)

    flags = commands.add_parser("flags", help="open-flag words to hex or back")
    flags.add_argument("flags", metavar="WORDS|HEX")
    flags.set_defaults(func=cmd_flags, traceback=False)

    rules = commands.add_parser("audit-rules", parents=[where], help="print the audit rules the events need")
    rules.set_defaults(func=cmd_audit_rules)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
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
