"""Reads the event settings: the catalogue's TOML files, then the user's INI overrides.

The settings directory holds ``*.toml`` files, read in name order; each top-level table is one
event, keyed by its identifier.  The optional user file is INI: a section per event whose keys
replace that event's top-level values.  Every load parses the files afresh and either returns
the whole result or raises EventSettingsError.
"""

from __future__ import annotations

import configparser
import os
import re
import sys
import tomllib
import dataclasses
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, ClassVar, TypeAlias, cast

from syslog_ng_mod_orvik.common.mod_orvik_types import OrvikEventSettings

DEFAULT_SETTINGS_DIR = Path("/usr/share/syslog-ng-mod-orvik/event-settings")
USER_SETTINGS_FILE = Path("/etc/orvik-syslog.conf")
PACKAGED_SETTINGS_DIR = Path(__file__).resolve().parent.parent / "catalogue"
SETTINGS_DIR_VARIABLE = "ORVIK_EVENT_SETTINGS_DIR"
USER_FILE_VARIABLE = "ORVIK_SYSLOG_CONF"

EVENT_ID_KEY = "event-id"


@contextmanager
def locations_in_environment(settings_dir: str | os.PathLike[str] | None,
                             user_file: str | os.PathLike[str] | None) -> Iterator[None]:
    """Points every load at other settings while the block runs, the catalogue's own too: it
    passes no locations, so the environment is the way in. None leaves a location as it is."""
    wanted = {SETTINGS_DIR_VARIABLE: settings_dir, USER_FILE_VARIABLE: user_file}
    saved = {name: os.environ.get(name) for name, value in wanted.items() if value is not None}
    try:
        for name, value in wanted.items():
            if value is not None:
                os.environ[name] = os.fspath(value)
        yield
    finally:
        for name, old in saved.items():
            if old is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = old
_TRUE_WORDS = frozenset({"true", "1", "yes", "on"})
_FALSE_WORDS = frozenset({"false", "0", "no", "off"})
_STRING_KEYS = ("message-type", "message-syslog-facility", "message-syslog-priority")
_LIST_KEYS = ("message-group-values", "message-audit-rules")
_VALUE_TABLE_KEYS = ("filter-values", "exclude-values")
_EXPRESSION_TABLE_KEY = "filter-regular-expressions"
_USER_KEYS = ("enabled", *_STRING_KEYS, *_LIST_KEYS)

Location: TypeAlias = "tuple[str, int | None]"


class EventSettingsError(ValueError):
    """A settings file that cannot be used; the message says where and why."""

    def __init__(
        self,
        reason: str,
        path: str | os.PathLike[str] | None = None,
        line: int | None = None,
        column: int | None = None,
        event: str | None = None,
        key: str | None = None,
    ) -> None:
        self.reason = reason
        self.path = None if path is None else str(path)
        self.line = line
        self.column = column
        self.event = event
        self.key = key
        parts = []
        if self.path is not None:
            where = self.path
            if line is not None:
                where += f":{line}" + ("" if column is None else f":{column}")
            parts.append(where)
        if event is not None:
            parts.append(f'event "{event}"')
        if key is not None:
            parts.append(f'key "{key}"')
        parts.append(reason)
        super().__init__(": ".join(parts))


def enabled_flag(value: object) -> str | None:
    """ "1" or "0" for the ways an on/off value may be written; None for anything else."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return {1: "1", 0: "0"}.get(value)
    if isinstance(value, str):
        word = value.strip().lower()
        if word in _TRUE_WORDS:
            return "1"
        if word in _FALSE_WORDS:
            return "0"
    return None


def _read_text(path: Path, what: str) -> str:
    try:
        data = path.read_bytes()
    except OSError as error:
        raise EventSettingsError(f"cannot read the {what}: {error.strerror or error}", path) from error
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise EventSettingsError(f"not UTF-8 text: {error.reason}", path, line) from error


# --------------------------------------------------------------------------- line scan of TOML text
# tomllib gives no positions, so error messages and source_of find the lines of tables and keys
# here.  The scan runs only when a line is asked for, once per file.

_KEY_PART = r"""(?:[A-Za-z0-9_-]+|"(?:[^"\\\n]|\\.)*"|'[^'\n]*')"""
_DOTTED_KEY = rf"{_KEY_PART}(?:[ \t]*\.[ \t]*{_KEY_PART})*"
_HEADER_RE = re.compile(rf"[ \t]*\[\[?[ \t]*({_DOTTED_KEY})[ \t]*\]")
_KEY_LINE_RE = re.compile(rf"[ \t]*({_DOTTED_KEY})[ \t]*=")
_KEY_PART_RE = re.compile(_KEY_PART)
_STRING_RE = re.compile(r""""(?:[^"\\]|\\.)*"|'[^']*'""")
_POSITION_RE = re.compile(r" \(at (?:line (\d+), column (\d+)|end of document)\)$")
_TWICE_RE = re.compile(r"^Cannot declare \((.*)\) twice$")


def _key_parts(dotted: str) -> tuple[str, ...]:
    if '"' not in dotted and "'" not in dotted:
        return tuple(part.strip() for part in dotted.split("."))
    parts = []
    for part in _KEY_PART_RE.findall(dotted):
        if part.startswith('"'):
            part = _basic_string(part)
        elif part.startswith("'"):
            part = part[1:-1]
        parts.append(part)
    return tuple(parts)


def _basic_string(quoted: str) -> str:
    """A quoted name as TOML reads it; one with an escape TOML refuses stands as written, since
    the scan that reads it only serves to locate a line (the parser reports the fault itself)."""
    if "\\" not in quoted:
        return quoted[1:-1]
    try:
        return str(tomllib.loads(f"k = {quoted}")["k"])
    except tomllib.TOMLDecodeError:
        return quoted[1:-1]


def _bracket_balance(value: str) -> int:
    if '"' in value or "'" in value:
        value = _STRING_RE.sub("", value)
    value = value.split("#", 1)[0]
    return value.count("[") + value.count("{") - value.count("]") - value.count("}")


def _scan_toml(text: str) -> tuple[dict[tuple[str, ...], int], list[tuple[int, str]]]:
    """First line of every key path up to three deep (event, key, field), and the line of every
    table header with its event."""
    lines: dict[tuple[str, ...], int] = {}
    headers: list[tuple[int, str]] = []
    table: tuple[str, ...] = ()
    open_string: str | None = None
    depth = 0

    def note(path: tuple[str, ...], number: int) -> None:
        for length in range(1, min(len(path), 3) + 1):
            lines.setdefault(path[:length], number)

    # Lines end at "\n" only: str.splitlines would also split at "\x85" and "\u2028".
    for number, raw in enumerate(text.split("\n"), 1):
        if open_string is not None:
            if raw.count(open_string) % 2:
                open_string = None
            continue
        if depth > 0:
            depth = max(depth + _bracket_balance(raw), 0)
            continue
        start = raw.lstrip()[:1]
        if not start or start == "#":
            continue
        header = _HEADER_RE.match(raw) if start == "[" else None
        if header:
            table = _key_parts(header[1])
            note(table, number)
            headers.append((number, table[0]))
            continue
        key = _KEY_LINE_RE.match(raw)
        if key is None:
            continue
        note(table + _key_parts(key[1]), number)
        value = raw[key.end() :].lstrip()
        for quotes in ('"""', "'''"):
            if value.startswith(quotes):
                if value.count(quotes) % 2:
                    open_string = quotes
                break
        else:
            depth = max(_bracket_balance(value), 0)
    return lines, headers


@dataclass
class _TomlSource:
    """One settings file: its text, kept for the line scan."""

    path: Path
    text: str
    _scan: tuple[dict[tuple[str, ...], int], list[tuple[int, str]]] | None = dataclasses.field(default=None, repr=False)

    def scanned(self) -> tuple[dict[tuple[str, ...], int], list[tuple[int, str]]]:
        if self._scan is None:
            self._scan = _scan_toml(self.text)
        return self._scan

    def line_of(self, *path: str) -> int | None:
        """The line of the longest known prefix of the key path."""
        lines = self.scanned()[0]
        while path:
            if path in lines:
                return lines[path]
            path = path[:-1]
        return None

    def event_at(self, line: int) -> str | None:
        """The event whose table holds the line."""
        event = None
        for number, name in self.scanned()[1]:
            if number > line:
                break
            event = name
        return event

    def error(self, reason: str, event: str, *path: str) -> EventSettingsError:
        key = path[0] if path else None
        return EventSettingsError(reason, self.path, self.line_of(event, *path), None, event, key)

    def parse(self) -> dict[str, Any]:
        try:
            return tomllib.loads(self.text)
        except tomllib.TOMLDecodeError as error:
            raise self._decode_error(str(error)) from error

    def _decode_error(self, message: str) -> EventSettingsError:
        position = _POSITION_RE.search(message)
        reason = message[: position.start()] if position else message
        line: int | None = None
        column: int | None = None
        if position and position[1]:
            line, column = int(position[1]), int(position[2])
        elif position:
            line = max(self.text.count("\n") + (not self.text.endswith("\n")), 1)
        event = self.event_at(line) if line is not None else None
        twice = _TWICE_RE.match(reason)
        if twice:
            path = _key_parts(twice[1])
            first = self.line_of(*path)
            where = f" (first at line {first})" if first is not None and first != line else ""
            if len(path) == 1:
                event, reason = path[0], f"defined twice in this file{where}"
            else:
                event, reason = path[0], f"table {'.'.join(path[1:])} defined twice{where}"
        return EventSettingsError(reason, self.path, line, column, event)


# --------------------------------------------------------------------------- the user's INI file


class _UserFileParser(configparser.ConfigParser):
    """INI with case kept in keys (as in the TOML files), no interpolation, no DEFAULT section."""

    def __init__(self) -> None:
        # No section header can be empty, so no section becomes the defaults.
        super().__init__(interpolation=None, default_section="", inline_comment_prefixes=("#", ";"))

    def optionxform(self, optionstr: str) -> str:
        return optionstr


@dataclass
class _IniSource:
    path: Path
    text: str
    _lines: dict[tuple[str, ...], int] | None = dataclasses.field(default=None, repr=False)

    def line_of(self, section: str, key: str | None = None) -> int | None:
        if self._lines is None:
            self._lines = self._scan()
        if key is not None and (section, key) in self._lines:
            return self._lines[section, key]
        return self._lines.get((section,))

    def _scan(self) -> dict[tuple[str, ...], int]:
        lines: dict[tuple[str, ...], int] = {}
        section: str | None = None
        indent: int | None = None
        for number, raw in enumerate(self.text.split("\n"), 1):
            stripped = raw.strip()
            if not stripped or stripped[0] in "#;":
                continue
            level = len(raw) - len(raw.lstrip())
            if indent is not None and level > indent:
                continue  # the continuation of a value
            header = configparser.RawConfigParser.SECTCRE.match(stripped)
            if header:
                section, indent = header["header"], None
                lines.setdefault((section,), number)
                continue
            option = configparser.RawConfigParser.OPTCRE.match(stripped)
            if option and section is not None:
                lines.setdefault((section, option["option"].rstrip()), number)
                indent = level
        return lines

    def parse(self) -> dict[str, dict[str, str]]:
        parser = _UserFileParser()
        try:
            parser.read_string(self.text, source=str(self.path))
        except configparser.DuplicateOptionError as error:
            raise EventSettingsError("set twice in this section", self.path, error.lineno, None,
                                     error.section, error.option) from error
        except configparser.DuplicateSectionError as error:
            raise EventSettingsError("section given twice", self.path, error.lineno, None, error.section) from error
        except configparser.MissingSectionHeaderError as error:
            raise EventSettingsError(f"a key outside any [event] section: {error.line.strip()!r}",
                                     self.path, error.lineno) from error
        except configparser.ParsingError as error:
            line = error.errors[0][0]
            text = self.text.split("\n")[line - 1].strip()
            raise EventSettingsError(f"not a 'key = value' line: {text!r}", self.path, line) from error
        return {name: dict(parser.items(name)) for name in parser.sections()}

    def error(self, reason: str, event: str, key: str | None = None) -> EventSettingsError:
        return EventSettingsError(reason, self.path, self.line_of(event, key), None, event, key)


# --------------------------------------------------------------------------- checks of one event


def _is_scalar(value: object) -> bool:
    return isinstance(value, (str, int, float))


def _checked_event(source: _TomlSource, event: str, table: object) -> dict[str, Any]:
    """The event's settings with "event-id" first and "enabled" as "1" or "0"."""
    if not isinstance(table, dict):
        raise source.error(f"must be a table of settings ([{event}]), not a single value", event)
    if EVENT_ID_KEY in table:
        raise source.error("is set from the table's name and cannot be given", event, EVENT_ID_KEY)
    if "enabled" not in table:
        raise source.error('missing key "enabled" (true or false)', event)
    flag = enabled_flag(table["enabled"])
    if flag is None:
        raise source.error("must be true or false (or yes/no, on/off, 1/0)", event, "enabled")
    for key in _STRING_KEYS:
        if key in table and not isinstance(table[key], str):
            raise source.error("must be a string", event, key)
    for key in _LIST_KEYS:
        value = table.get(key)
        if not (value is None or isinstance(value, str)
                or isinstance(value, list) and all(isinstance(item, str) for item in value)):
            raise source.error("must be a string or a list of strings", event, key)
    for key in _VALUE_TABLE_KEYS:
        values = table.get(key)
        if values is None:
            continue
        if not isinstance(values, dict):
            raise source.error("must be a table of field names to values", event, key)
        for name, value in values.items():
            if not (_is_scalar(value) or isinstance(value, list) and all(map(_is_scalar, value))):
                raise source.error(f'field "{name}": must be a value or a list of values', event, key, name)
    expressions = table.get(_EXPRESSION_TABLE_KEY)
    if expressions is not None:
        if not isinstance(expressions, dict):
            raise source.error("must be a table of field names to regular expressions", event,
                               _EXPRESSION_TABLE_KEY)
        for name, value in expressions.items():
            if not isinstance(value, str):
                raise source.error(f'field "{name}": must be a regular expression in a string', event,
                                   _EXPRESSION_TABLE_KEY, name)
    # Keys are a small vocabulary shared by every event: interned, they are stored once and the
    # catalogue's lookups (by interned names) find them by identity.
    settings: dict[str, Any] = {EVENT_ID_KEY: event}
    for key, value in table.items():
        settings[sys.intern(key)] = _interned_keys(value) if isinstance(value, dict) else value
    settings["enabled"] = flag
    return settings


def _interned_keys(table: dict[str, Any]) -> dict[str, Any]:
    return {sys.intern(key): value for key, value in table.items()}


def _user_value(source: _IniSource, event: str, key: str, text: str) -> str | list[str]:
    if key == "enabled":
        flag = enabled_flag(text)
        if flag is None:
            raise source.error("must be true or false (or yes/no, on/off, 1/0)", event, key)
        return flag
    if key in _LIST_KEYS and "\n" in text:
        return [line.strip() for line in text.split("\n") if line.strip()]
    if key in _STRING_KEYS or key in _LIST_KEYS:
        return text
    if key in (*_VALUE_TABLE_KEYS, _EXPRESSION_TABLE_KEY):
        raise source.error("is a table and can only be set in the settings directory", event, key)
    if key == EVENT_ID_KEY:
        raise source.error("is set from the section's name and cannot be given", event, key)
    raise source.error("unknown key; the user file may set " + ", ".join(_USER_KEYS), event, key)


# --------------------------------------------------------------------------- the loader


@dataclass
class _LoadRecord:
    """Where the events and keys of one load came from."""

    events: dict[str, tuple[_TomlSource, frozenset[str]]]
    user: _IniSource | None
    overridden: dict[str, frozenset[str]]

    def source_of(self, event: str, key: str | None, field_name: str | None) -> Location | None:
        found = self.events.get(event)
        if found is None:
            return None
        source, keys = found
        if key is None or key == EVENT_ID_KEY:
            return str(source.path), source.line_of(event)
        if self.user is not None and key in self.overridden.get(event, ()):
            return str(self.user.path), self.user.line_of(event, key)
        if key not in keys:
            return None
        path = (event, key) if field_name is None else (event, key, field_name)
        return str(source.path), source.line_of(*path)


class ModOrvikEventsLoader:
    """Supplies every event's settings, from the settings directory and the user file."""

    default_settings_dir: ClassVar[Path] = DEFAULT_SETTINGS_DIR
    user_settings_file: ClassVar[Path] = USER_SETTINGS_FILE
    packaged_settings_dir: ClassVar[Path] = PACKAGED_SETTINGS_DIR
    _last_load: ClassVar[_LoadRecord | None] = None

    @classmethod
    def locations(
        cls, settings_dir: str | os.PathLike[str] | None = None, user_file: str | os.PathLike[str] | None = None
    ) -> tuple[Path, Path | None]:
        """The settings directory and the user file that a load with these arguments reads.

        An explicit argument wins over the environment, which wins over the default locations.
        The packaged catalogue stands in for a default directory that does not exist; a user file
        that was not named explicitly is optional (None when it does not exist).
        """
        directory = settings_dir if settings_dir is not None else os.environ.get(SETTINGS_DIR_VARIABLE) or None
        if directory is None:
            directory = cls.default_settings_dir if cls.default_settings_dir.is_dir() else cls.packaged_settings_dir
        if user_file is not None:
            return Path(directory), Path(user_file)
        optional = Path(os.environ.get(USER_FILE_VARIABLE) or cls.user_settings_file)
        return Path(directory), optional if optional.exists() else None

    @classmethod
    def load_event_settings(
        cls, settings_dir: str | os.PathLike[str] | None = None, user_file: str | os.PathLike[str] | None = None
    ) -> dict[str, OrvikEventSettings]:
        """A new dict from event identifier to that event's settings, files in name order and
        events in file order, with the user file's overrides applied."""
        directory, user_path = cls.locations(settings_dir, user_file)
        events: dict[str, dict[str, Any]] = {}
        origins: dict[str, tuple[_TomlSource, frozenset[str]]] = {}
        for path in cls._settings_files(directory):
            source = _TomlSource(path, _read_text(path, "settings file"))
            for event, table in source.parse().items():
                if event in origins:
                    first = origins[event][0]
                    raise source.error(f"already defined at {first.path}:{first.line_of(event)}", event)
                events[event] = _checked_event(source, event, table)
                origins[event] = source, frozenset(table)
        user: _IniSource | None = None
        overridden: dict[str, frozenset[str]] = {}
        if user_path is not None:
            user = cls._read_user_file(user_path, required=user_file is not None)
        if user is not None:
            for event, values in user.parse().items():
                if event not in events:
                    raise user.error(f"no such event in {directory}", event)
                for key, text in values.items():
                    events[event][key] = _user_value(user, event, key, text)
                overridden[event] = frozenset(values)
        cls._last_load = _LoadRecord(origins, user, overridden)
        return cast("dict[str, OrvikEventSettings]", events)

    @classmethod
    def source_of(cls, event_id: str, key: str | None = None, field: str | None = None) -> Location | None:
        """(file, line) where the last load found the event, or one of its keys (and a field of
        a table key), or None for what it did not load.  The line is None where it is unknown."""
        record = cls._last_load
        return None if record is None else record.source_of(event_id, key, field)

    @staticmethod
    def _settings_files(directory: Path) -> list[Path]:
        try:
            with os.scandir(directory) as entries:
                # A broken link is kept, to be reported as unreadable rather than skipped.
                names = sorted(
                    entry.name
                    for entry in entries
                    if entry.name.endswith(".toml") and (entry.is_file() or entry.is_symlink() and not entry.is_dir())
                )
        except OSError as error:
            raise EventSettingsError(
                f"cannot read the settings directory: {error.strerror or error}", directory
            ) from error
        return [directory / name for name in names]

    @staticmethod
    def _read_user_file(path: Path, required: bool) -> _IniSource | None:
        try:
            return _IniSource(path, _read_text(path, "user settings file"))
        except EventSettingsError as error:
            if not required and isinstance(error.__cause__, FileNotFoundError):
                return None  # removed since locations() looked
            raise


__all__ = ["EventSettingsError", "ModOrvikEventsLoader", "enabled_flag"]
