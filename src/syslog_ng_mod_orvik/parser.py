"""syslog-ng ``python()`` parser that tags messages with the first matching catalogue event.

Configured as::

    parser p_orvik {
        python(class("syslog_ng_mod_orvik.parser.OrvikEventParser")
               options("message-type" "audit" "group-field" ".auditd.key"));
    };

``init`` reads the catalogue afresh and compiles, for the configured message type, every group
into a tuple of matcher records; ``parse`` only looks values up and compares bytes.
"""

from __future__ import annotations

import importlib
import re
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Protocol

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import enabled_flag

__all__ = ["OrvikEventParser", "CompiledGroups", "compile_groups"]


class LogMessage(Protocol):
    """What the parser uses of syslog-ng's message object."""

    def __getitem__(self, key: bytes) -> bytes: ...

    def __setitem__(self, key: bytes, value: bytes) -> None: ...

    def set_pri(self, pri: int) -> None: ...


class Logger(Protocol):
    def error(self, text: str) -> None: ...

    def warning(self, text: str) -> None: ...

    def info(self, text: str) -> None: ...


class _StderrLogger:
    """Used outside syslog-ng, where the ``syslogng`` module does not exist."""

    def error(self, text: str) -> None:
        import sys

        print(text, file=sys.stderr)

    def warning(self, text: str) -> None:
        self.error(text)

    def info(self, text: str) -> None:
        self.error(text)


def _make_logger() -> Logger:
    try:
        module: Any = importlib.import_module("syslogng")
        logger: Logger = module.Logger()
        return logger
    except (ImportError, AttributeError):
        return _StderrLogger()


logger: Logger = _make_logger()

_REPLACEMENT = "\ufffd"
_FACILITY_NUM = b"FACILITY_NUM"
_LEVEL_NUM = b"LEVEL_NUM"

# A value check: field name, the exact byte forms, and the text forms that only a decoded
# comparison can find (values holding U+FFFD, which invalid UTF-8 decodes to), or None.
ValueCheck = tuple[bytes, frozenset[bytes], frozenset[str] | None]
# A pattern check: field name, the pattern's bound ``search``, and whether it searches bytes.
PatternCheck = tuple[bytes, Callable[[Any], object], bool]
# includes, excludes, patterns, fields to set, facility, severity
Record = tuple[
    tuple[ValueCheck, ...],
    tuple[ValueCheck, ...],
    tuple[PatternCheck, ...],
    tuple[tuple[bytes, bytes], ...],
    int | None,
    int | None,
]


class CompiledGroups:
    """The matcher records of one message type: group value -> records in index order."""

    __slots__ = ("exact", "decoded")

    def __init__(self) -> None:
        self.exact: dict[bytes, tuple[Record, ...]] = {}
        # Group values that hold U+FFFD, found only by decoding the group field.
        self.decoded: dict[str, tuple[Record, ...]] | None = None

    def lookup(self, value: bytes) -> tuple[Record, ...] | None:
        records = self.exact.get(value)
        if records is None and self.decoded is not None:
            records = self.decoded.get(value.decode("utf-8", "replace"))
        return records


def _text(value: object) -> str:
    return value if isinstance(value, str) else str(value)


def _encoded(text: str) -> bytes | None:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        # Lone surrogates: no decoded message value can equal them.
        return None


def _value_check(name: str, values: object) -> ValueCheck:
    """Field name and its value sets; the empty value is left out, since an empty field holds none."""
    items: Iterable[object] = values if isinstance(values, (list, tuple, set, frozenset)) else [values]
    exact: set[bytes] = set()
    decoded: set[str] = set()
    for item in items:
        if item is None:
            continue
        text = _text(item)
        raw = _encoded(text)
        if not text or raw is None:
            continue
        if _REPLACEMENT in text:
            decoded.add(text)
        else:
            exact.add(raw)
    return (name.encode("utf-8"), frozenset(exact), frozenset(decoded) if decoded else None)


def _mapping(settings: Mapping[str, Any], key: str) -> Mapping[str, Any]:
    value = settings.get(key)
    if not value:
        return {}
    if not isinstance(value, Mapping):
        raise ValueError(f"event {settings.get('event-id')!r}: {key} is not a table")
    return value


def _pattern(event_id: str, name: str, pattern: object) -> PatternCheck:
    if isinstance(pattern, str):
        pattern = re.compile(pattern)
    if not isinstance(pattern, re.Pattern):
        raise ValueError(f"event {event_id!r}: filter-regular-expressions {name!r} is not a pattern")
    return (name.encode("utf-8"), pattern.search, isinstance(pattern.pattern, bytes))


def _code(settings: Mapping[str, Any], key: str, event_id: str) -> int | None:
    value = settings.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"event {event_id!r}: {key} is {value!r}, not a number")
    return value


def _record(settings: Mapping[str, Any], prefix: bytes) -> Record | None:
    """One event's matcher record, or None for an event that no message can match."""
    event_id = _text(settings["event-id"])
    includes = tuple(_value_check(n, v) for n, v in _mapping(settings, "filter-values").items())
    if any(not exact and decoded is None for _, exact, decoded in includes):
        return None
    excludes = tuple(
        check
        for check in (_value_check(n, v) for n, v in _mapping(settings, "exclude-values").items())
        if check[1] or check[2] is not None
    )
    patterns = tuple(
        _pattern(event_id, n, p) for n, p in _mapping(settings, "filter-regular-expressions").items()
    )
    facility = _code(settings, "message-syslog-facility", event_id)
    severity = _code(settings, "message-syslog-priority", event_id)
    fields = [(prefix + b"event", event_id.encode("utf-8", "replace"))]
    if facility is not None:
        fields.append((prefix + b"facility", str(facility).encode()))
    if severity is not None:
        fields.append((prefix + b"severity", str(severity).encode()))
    return (includes, excludes, patterns, tuple(fields), facility, severity)


def compile_groups(groups: Mapping[str, Any] | None, prefix: str) -> CompiledGroups:
    """Matcher records for the groups that ``get_event_groups`` returned for one message type."""
    compiled = CompiledGroups()
    if not groups:
        return compiled
    raw_prefix = prefix.encode("utf-8")
    decoded: dict[str, tuple[Record, ...]] = {}
    for group, events in groups.items():
        records = tuple(r for r in (_record(s, raw_prefix) for s in events) if r is not None)
        if not records:
            continue
        text = _text(group)
        raw = _encoded(text)
        if _REPLACEMENT in text:
            decoded[text] = records
        elif raw is not None:
            compiled.exact[raw] = records
    compiled.decoded = decoded or None
    return compiled


# --------------------------------------------------------------------------- catalogue


def _catalogue_api() -> tuple[Any, Any]:
    loading: Any = importlib.import_module("syslog_ng_mod_orvik.loading")
    decorators: Any = importlib.import_module("syslog_ng_mod_orvik.common.mod_orvik_decorators")
    events: Any = importlib.import_module("syslog_ng_mod_orvik.config.mod_orvik_events")
    return loading, lambda: decorators.current_instance(events.ModOrvikEvents)


def _one_line(text: str) -> str:
    # syslog-ng's log takes one line a message, whatever a settings file or its name holds.
    return text if text.isprintable() else "".join(
        c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def _error_text(exc: BaseException) -> str:
    return _one_line(f"{type(exc).__name__}: {exc}")


def _event_count(groups: Mapping[str, Any] | None) -> int:
    """Events of one message type, each counted once however many groups it is filed under."""
    if not groups:
        return 0
    return len({id(settings) for events in groups.values() for settings in events})


# Enabled events per message type at the last load that took over, for the reload's log line.
_events_by_type: dict[str, int] = {}
# Events each settings file held at the last load that took over, to notice a file emptied.
_events_per_file: dict[str, int] = {}


def _emptied_files(loaded: Any) -> list[str]:
    counts = {str(path): held for path, held in loaded.events_per_file().items()}
    emptied = [path for path, held in _events_per_file.items() if held and not counts.get(path)]
    _events_per_file.clear()
    _events_per_file.update(counts)
    return emptied


# --------------------------------------------------------------------------- options

_OPTIONS = {"message_type", "group_field", "prefix", "drop_unmatched"}
_REQUIRED = ("message_type", "group_field")


def _option_name(key: str) -> str:
    return key.replace("_", "-")


def _yes_no(text: str) -> bool | None:
    """The words the settings' "enabled" takes: yes/no, on/off, true/false, 1/0, any case."""
    flag = enabled_flag(text)
    return None if flag is None else flag == "1"


# --------------------------------------------------------------------------- the parser


class OrvikEventParser:
    """Sets ``<prefix>event``, ``<prefix>facility``, ``<prefix>severity`` and the priority of
    messages that match a catalogue event."""

    def __init__(self) -> None:
        self._groups = CompiledGroups()
        self._exact = self._groups.exact
        self._group_field = b""
        self._drop = False

    def init(self, options: Mapping[str, Any]) -> bool:
        settings = self._read_options(options)
        if settings is None:
            return False
        message_type, group_field, prefix, drop = settings
        # Several parsers log here: each line says which one.
        name = f"orvik parser (message-type {message_type!r}, group-field {group_field!r})"
        try:
            loading, current_instance = _catalogue_api()
        except Exception as exc:
            logger.error(f"{name}: the event catalogue cannot be imported: {_error_text(exc)}")
            return False

        in_use = current_instance()
        try:
            # Built beside the one in use; it takes over only when built whole.
            loaded = loading.load_catalogue()
            fresh_groups = loaded.events.get_event_groups(message_type)
            groups = compile_groups(fresh_groups, prefix)
        except Exception as exc:
            if in_use is None:
                logger.error(f"{name}: the event catalogue cannot be loaded: {_error_text(exc)}")
                return False
            # A failing init during a reload makes syslog-ng revert, and a failing revert aborts it.
            logger.error(f"{name}: the event catalogue cannot be reloaded, keeping the one in use: "
                         + _error_text(exc))
            try:
                groups = compile_groups(in_use.get_event_groups(message_type), prefix)
            except Exception as again:
                logger.error(f"{name}: the event catalogue in use is unusable: {_error_text(again)}")
                return False
        else:
            loading.publish(loaded)
            self._report(name, loaded, message_type, fresh_groups)

        self.use(groups, group_field, drop)
        return True

    @staticmethod
    def _report(name: str, loaded: Any, message_type: str, groups: Mapping[str, Any] | None) -> None:
        for warning in loaded.warnings:
            logger.warning(f"{name}: {_one_line(warning)}")
        for path in _emptied_files(loaded):
            logger.warning(_one_line(f"{name}: {path} held events at the last load and holds none now"))
        count = _event_count(groups)
        dirs = ", ".join(str(folder) for folder in loaded.settings_dirs)
        user = "no user file" if loaded.user_file is None else f"user file {loaded.user_file}"
        before = _events_by_type.get(message_type)
        _events_by_type[message_type] = count
        line = _one_line(f"{name}: {count} enabled events of this message type, from {dirs}, {user}")
        if before is None:
            logger.info(line)
        else:
            # The daemon shows no info lines unless started with -v; what a reload did must show.
            logger.warning(f"{line} (before the reload: {before})")
        if not count:
            types = ", ".join(repr(t) for t in loaded.message_types()) or "none"
            logger.warning(f"{name}: no enabled event has message type {message_type!r}, so this parser tags "
                           f"nothing (the catalogue's message types: {types})")

    def use(self, groups: CompiledGroups, group_field: str, drop: bool = False) -> None:
        """Match with these records from now on (``init`` calls it; so can a benchmark)."""
        self._groups = groups
        self._exact = groups.exact
        self._group_field = group_field.encode("utf-8")
        self._drop = drop

    @staticmethod
    def _read_options(options: Mapping[str, Any]) -> tuple[str, str, str, bool] | None:
        unknown = sorted(_option_name(k) for k in options if k not in _OPTIONS)
        if unknown:
            logger.error(f"orvik parser: unknown option(s): {', '.join(unknown)}")
            return None
        values = {k: _text(v) for k, v in options.items()}
        for key in _REQUIRED:
            if not values.get(key):
                logger.error(f"orvik parser: missing option: {_option_name(key)}")
                return None
        drop_text = values.get("drop_unmatched", "no")
        drop = _yes_no(drop_text)
        if drop is None:
            logger.error(f"orvik parser: drop-unmatched must be yes or no (or on/off, true/false, 1/0), "
                         f"not {drop_text!r}")
            return None
        prefix = values.get("prefix", ".orvik.")
        return values["message_type"], values["group_field"], prefix, drop

    def deinit(self) -> None:
        self._groups = CompiledGroups()
        self._exact = self._groups.exact

    def parse(self, msg: LogMessage) -> bool:
        group = msg[self._group_field]
        records = self._exact.get(group)
        if records is None and self._groups.decoded is not None:
            records = self._groups.lookup(group)
        if records is not None:
            for includes, excludes, patterns, fields, facility, severity in records:
                for name, exact, decoded in includes:
                    value = msg[name]
                    if value not in exact and (
                        decoded is None or value.decode("utf-8", "replace") not in decoded
                    ):
                        break
                else:
                    for name, exact, decoded in excludes:
                        value = msg[name]
                        if value in exact or (
                            decoded is not None and value.decode("utf-8", "replace") in decoded
                        ):
                            break
                    else:
                        for name, search, raw in patterns:
                            value = msg[name]
                            if not value or (
                                search(value) if raw else search(value.decode("utf-8", "replace"))
                            ) is None:
                                break
                        else:
                            for key, text in fields:
                                msg[key] = text
                            # What the event does not name stays the message's own.
                            if facility is not None:
                                if severity is None:
                                    severity = int(msg[_LEVEL_NUM])
                                msg.set_pri(facility * 8 + severity)
                            elif severity is not None:
                                msg.set_pri(int(msg[_FACILITY_NUM]) * 8 + severity)
                            return True
        return not self._drop
