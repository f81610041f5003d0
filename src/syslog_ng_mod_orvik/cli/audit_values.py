"""Audit filter values as the catalogue converts them: which fields of an event it converts,
and each converted value beside the name it came from."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any

FILTERS = "filter-values"
SYSCALL = ".auditd.syscall"
A2 = ".auditd.a2"
OPEN_CALLS = ("open", "openat")


def convertor() -> Any:
    from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor

    return ModOrvikAuditConvertor()


def as_list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else [value]


def audit_fields(raw: Mapping[str, Any]) -> tuple[bool, bool]:
    """Whether the processing converted the syscall and the open-flag filters of an event, judged
    on its settings as written (the same tests the processing makes)."""
    filters = raw.get(FILTERS)
    if raw.get("message-type") != "audit" or not filters or not isinstance(filters, Mapping):
        return False, False
    syscalls = as_list(filters.get(SYSCALL, []))
    return SYSCALL in filters, A2 in filters and any(name in syscalls for name in OPEN_CALLS)


@dataclass
class Converted:
    """A converted filter: each kept value with the name it came from, and the names dropped."""

    kept: list[tuple[Any, Any]]
    dropped: list[Any]


def _convert_field(raw_values: Any, processed: Any, convert: Callable[[Any], Any],
                   name_of: Callable[[str], Any], skip_false: bool) -> Converted:
    names: dict[str, Any] = {}
    dropped: list[Any] = []
    for written in as_list(raw_values):
        if skip_false and not written:
            dropped.append(written)
            continue
        result = convert(written)
        if not result:
            dropped.append(written)
        elif str(result) != str(written):
            names.setdefault(str(result), written)
    kept = []
    for value in as_list(processed):
        kept.append((value, names.get(str(value)) or name_of(str(value))))
    return Converted(kept, dropped)


def syscalls(conv: Any, raw_values: Any, processed: Any) -> Converted:
    return _convert_field(raw_values, processed, conv.convert_syscall, conv.syscall_name, False)


def open_flags(conv: Any, raw_values: Any, processed: Any) -> Converted:
    return _convert_field(raw_values, processed, conv.convert_open_flags, conv.open_flag_words, True)
