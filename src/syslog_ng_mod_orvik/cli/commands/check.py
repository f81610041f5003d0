"""``orvik-events check``: the settings loaded as the parser will load them, and a warning for
whatever the processing turns silently into something else."""

from __future__ import annotations

import argparse
import os
import re
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Any, TextIO

from syslog_ng_mod_orvik.audit_rules import overlaps
from syslog_ng_mod_orvik.cli.audit_values import A2, FILTERS, SYSCALL, as_list, audit_fields, open_flags, syscalls
from syslog_ng_mod_orvik.cli.base import CliError, Command
from syslog_ng_mod_orvik.cli.commands.status import read as read_status, status_file_option
from syslog_ng_mod_orvik.cli.exit_codes import SUCCESS, WARNINGS
from syslog_ng_mod_orvik.cli.settings import (
    FACILITY,
    GROUPS,
    REGEXES,
    SEVERITY,
    Catalogue,
    Settings,
    load_catalogue,
)
from syslog_ng_mod_orvik.cli.text import plain
from syslog_ng_mod_orvik.compat_syscalls import dropped_name
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import one_line
from syslog_ng_mod_orvik.status import daemon_running, differences, file_hashes, status_file


@dataclass
class Finding:
    event_id: str
    key: str | None
    message: str
    field: str | None = None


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
            yield Finding(event_id, key, f"{plain(raw[key])} is no syslog {what} name: the event gets none")
    groups = processed.get(GROUPS, [""])
    if not _has_group(groups):
        yield Finding(event_id, GROUPS, f"{plain(raw.get(GROUPS))} names no group: the event is filed under none")

    raw_filters = raw.get(FILTERS) or {}
    conv_syscall, conv_a2 = audit_fields(raw)
    if conv_syscall:
        dropped = syscalls(cat.convertor, raw_filters[SYSCALL], processed[FILTERS][SYSCALL]).dropped
        for name in dropped:
            why = dropped_name(name) or f"{plain(name)} is no known syscall: dropped"
            yield Finding(event_id, FILTERS, why, SYSCALL)
    if conv_a2:
        dropped = open_flags(cat.convertor, raw_filters[A2], processed[FILTERS][A2]).dropped
        for words in dropped:
            what = f"{plain(words)} are no known open flags" if words else "an empty entry is"
            yield Finding(event_id, FILTERS, f"{what}: dropped", A2)
    elif A2 in raw_filters and raw.get("message-type") == "audit":
        yield Finding(event_id, FILTERS, f"left as written, not converted: the {SYSCALL} filter "
                                         "names neither open nor openat", A2)
    message_type = raw.get("message-type")
    audit_filters = [name for name in (SYSCALL, A2) if name in raw_filters]
    if (audit_filters and message_type != "audit" and isinstance(message_type, str)
            and message_type.strip().lower() == "audit"):
        yield Finding(event_id, "message-type", f"{plain(message_type)} is not \"audit\": "
                                                f"{', '.join(audit_filters)} stay as written")
    for name, values in (processed.get(FILTERS) or {}).items():
        if isinstance(values, list) and not values:
            yield Finding(event_id, FILTERS, "the filter is empty after conversion", str(name))
    yield from _regex_findings(event_id, processed)


def _regex_findings(event_id: str, processed: Settings) -> Iterator[Finding]:
    """Expressions the bounded matcher leaves to re, and expressions prone to catastrophic
    backtracking outside the linear-time search (re has no bound; the step bound turns it into
    misses on long fields)."""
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
    if not audit_fields(raw)[1]:
        return
    for words in as_list((raw.get(FILTERS) or {}).get(A2, [])):
        if not isinstance(words, str):
            continue
        for word in (part.strip() for part in words.split("|")):
            if word and word != "O_RDONLY" and cat.convertor.convert_open_flags(word) == "0":
                yield Finding(event_id, FILTERS, f"{word} converts to 0 on this machine: {plain(words)} "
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


def _listed(what: str, paths: tuple[str, ...]) -> str | None:
    return f"{what} {', '.join(paths)}" if paths else None


def _in_force_findings(cat: Catalogue, args: argparse.Namespace) -> list[str]:
    """Where the catalogue syslog-ng's parsers tag with is not the one these settings make, as
    their status file tells; nothing when no syslog-ng wrote one or it has stopped."""
    if not args.status_file and not os.path.lexists(status_file()):
        return []
    try:
        path, status = read_status(args)
    except CliError as exc:
        return [one_line(f"warning: cannot tell which catalogue syslog-ng tags with: {exc}")]
    if not daemon_running(status):
        return []
    loaded = cat.loaded
    on_disk = file_hashes([*loaded.files, *([] if loaded.user_file is None else [loaded.user_file])])
    lines = []
    # Parsers that tag with the same catalogue get one line.
    by_catalogue: dict[tuple[Any, ...], list[str]] = {}
    for entry in status.parsers:
        by_catalogue.setdefault((entry.catalogue, entry.loaded, entry.files), []).append(repr(entry.message_type))
    for (kind, since, files), types in by_catalogue.items():
        parsers = f"syslog-ng's parsers of message-type {', '.join(types)} (process {status.pid})"
        if kind != "loaded":
            lines.append(f"{path}: warning: {parsers} tag with the {kind} catalogue since {since}, not with these "
                         "settings, which did not load at its start: `syslog-ng-ctl reload` loads them")
            continue
        found = differences(files, on_disk)
        if found:
            parts = [_listed("changed", found.changed), _listed("new", found.new), _listed("gone", found.gone)]
            lines.append(f"{path}: warning: {parsers} tag with the catalogue loaded {since}, which differs from "
                         f"these settings ({'; '.join(p for p in parts if p)}): `syslog-ng-ctl reload` loads them")
    return [one_line(line) for line in lines]


def run(args: argparse.Namespace, out: TextIO) -> int:
    cat = load_catalogue(args)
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
    lines += _in_force_findings(cat, args)
    for line in lines:
        print(line, file=out)
    total = len(cat.raw)
    noun = "warning" if len(lines) == 1 else "warnings"
    print(f"{total} events: {total - disabled} enabled, {disabled} disabled; {len(lines)} {noun}", file=out)
    return WARNINGS if lines else SUCCESS


COMMAND = Command(
    "check", run=run, add_arguments=status_file_option, help="check the settings before a reload",
    description="Load the settings as syslog-ng's parser will and report what it would refuse (exit "
                "status 2, the error as file:line: event: key: reason) or turn silently into something "
                "else (exit status 1, one warning a line), and run every event's examples and "
                "counter-examples through the parser's matcher (a warning for each that fails), and say "
                "when the catalogue syslog-ng's parsers tag with (as their status file tells) is not the one "
                "these settings make; 0 when clean.")
