"""``orvik-events show``: the event-group index as the filters see it, the disabled events and
the places read; ``--json`` prints one object (its shape in the package's own help)."""

from __future__ import annotations

import argparse
import json
import re
import sys
from collections.abc import Mapping
from typing import Any, TextIO

from syslog_ng_mod_orvik.cli.audit_values import A2, FILTERS, SYSCALL, as_list, audit_fields, open_flags, syscalls
from syslog_ng_mod_orvik.cli.base import PROG, Command
from syslog_ng_mod_orvik.cli.exit_codes import NOT_FOUND, SUCCESS
from syslog_ng_mod_orvik.cli.settings import (
    EXCLUDES,
    FACILITY,
    REGEXES,
    SEVERITY,
    Catalogue,
    Settings,
    load_catalogue,
)
from syslog_ng_mod_orvik.cli.text import plain


def _filter_values(cat: Catalogue, raw: Settings, processed: Settings) -> dict[str, list[tuple[Any, Any]]]:
    """Every filter field's processed values, each with the name it came from (None if it was
    not converted)."""
    conv_syscall, conv_a2 = audit_fields(raw)
    raw_filters = raw.get(FILTERS) or {}
    out: dict[str, list[tuple[Any, Any]]] = {}
    for name, values in (processed.get(FILTERS) or {}).items():
        if name == SYSCALL and conv_syscall:
            out[name] = syscalls(cat.convertor, raw_filters.get(name), values).kept
        elif name == A2 and conv_a2:
            out[name] = open_flags(cat.convertor, raw_filters.get(name), values).kept
        else:
            out[name] = [(value, None) for value in as_list(values)]
    return out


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
        "exclude-values": {name: as_list(values) for name, values in (settings.get(EXCLUDES) or {}).items()},
        "filter-regular-expressions": {
            name: _pattern_text(pattern) for name, pattern in (settings.get(REGEXES) or {}).items()
        },
    }


def _code_text(entry: dict[str, Any] | None) -> str:
    if entry is None:
        return "-"
    if entry["code"] is None:
        return f"none (unknown name {plain(entry['written'])})"
    if entry["written"] == entry["code"]:
        return str(entry["code"])
    return f"{entry['code']} ({plain(entry['written'])})"


def _values_text(values: list[Any]) -> str:
    parts = []
    for value in values:
        if isinstance(value, dict):
            name = value["name"]
            value = plain(value["value"]) + (f" ({name})" if name is not None else "")
            parts.append(value)
        else:
            parts.append(plain(value))
    return ", ".join(parts) if parts else "(none)"


def _origin_text(origin: Mapping[str, Any]) -> str:
    place = origin["file"] if origin["line"] is None else f"{origin['file']}:{origin['line']}"
    if origin["section"] is None:
        return place
    return f"{place}, user file section [{origin['section']}] key {origin['key']}"


def _show_text(index: Mapping[str, Mapping[str, list[dict[str, Any]]]], out: TextIO) -> None:
    width = len("severity")
    for message_type, groups in index.items():
        print(f"message type {plain(message_type)}", file=out)
        if not groups:
            print("  (no groups)", file=out)
        for group, events in groups.items():
            print(f"  group {plain(group)}", file=out)
            for event in events:
                print(f"    event {event['event-id']}", file=out)
                rows = [("facility", [_code_text(event["facility"])]),
                        ("severity", [_code_text(event["severity"])])]
                for label, key in (("filter", FILTERS), ("exclude", EXCLUDES)):
                    lines = [f"{name}: {_values_text(values)}" for name, values in event[key].items()]
                    rows.append((label, lines))
                # Expressions as written: quoting would double every backslash.
                rows.append(("regex", [f"{name}: {text if isinstance(text, str) and text else plain(text)}"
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


def run(args: argparse.Namespace, out: TextIO) -> int:
    cat = load_catalogue(args)
    if args.type is not None:
        groups: Any = cat.loaded.events.get_event_groups(args.type)
        if groups is None:
            print(f"{PROG}: no enabled event has message type {plain(args.type)}", file=sys.stderr)
            return NOT_FOUND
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
        return SUCCESS
    _show_text(shown, out)
    if disabled:
        print("disabled events", file=out)
        for event_id in disabled:
            print(f"  event {plain(event_id)}  (disabled)", file=out)
    read = _read_json(cat)
    print("read", file=out)
    for label, folder in zip(("settings directory", "local directory"), read["settings-dirs"]):
        print(f"  {label:<18}  {folder}", file=out)
    print(f"  user file           {read['user-file'] or '(none)'}", file=out)
    return SUCCESS


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--type", metavar="TYPE", help="only the events of this message type (e.g. audit, syslog)")
    parser.add_argument("--json", action="store_true", help="print one JSON object instead of text")
    parser.add_argument("--origin", action="store_true",
                        help="for each event and key, the file and line that set it, or the user file's section "
                             "and key that replaced it (in --json under \"origin\")")


COMMAND = Command(
    "show", run=run, add_arguments=_add_arguments,
    help="print the event-group index, the disabled events and the places read",
    description="Print the event-group index as the filters see it: per message type and group value "
                "each enabled event with its codes, filter and exclude values and expressions; then the "
                "disabled events, and the settings directories and user file read.",
    epilog="The --json shape is described in `pydoc syslog_ng_mod_orvik.cli`.")
