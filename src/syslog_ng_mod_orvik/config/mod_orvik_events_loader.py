"""Reads the event settings: the catalogue's TOML files, the administrator's local TOML files,
then the user's INI overrides.

The settings directory holds ``*.toml`` files, read in name order; each top-level table is one
event, keyed by its identifier.  The local settings directory, read next, holds more of them: an
event defined there replaces the event of the same name whole, in its place, and a new event is
added after the others.  The optional user file is INI: a section per event whose keys replace
that event's top-level values.  Every load parses the files afresh and either returns the whole
result or raises EventSettingsError.

The files decide what the daemon tags and which audit rules root loads, so only regular files
owned by root or by the loading user, and writable by nobody else, are read.
"""

from __future__ import annotations

import configparser
import copy
import dataclasses
import datetime
import enum
import errno
import grp
import os
import pwd
import re
import stat
import sys
import tomllib
import unicodedata
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from contextvars import ContextVar
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, ClassVar, Final, NamedTuple, TypeAlias, cast

from syslog_ng_mod_orvik.audit_rules import entry_problem
from syslog_ng_mod_orvik.common.mod_orvik_types import OrvikEventSettings
from syslog_ng_mod_orvik.mod_orvik_regex import BoundedPattern, PatternTooLarge

DEFAULT_SETTINGS_DIR = Path("/usr/share/syslog-ng-mod-orvik/event-settings")
USER_SETTINGS_FILE = Path("/etc/orvik-syslog.conf")
PACKAGED_SETTINGS_DIR = Path(__file__).resolve().parent.parent / "catalogue"
LOCAL_SETTINGS_DIR = Path("/etc/syslog-ng-mod-orvik/event-settings")
SETTINGS_DIR_VARIABLE = "ORVIK_EVENT_SETTINGS_DIR"
USER_FILE_VARIABLE = "ORVIK_SYSLOG_CONF"
LOCAL_DIR_VARIABLE = "ORVIK_LOCAL_SETTINGS_DIR"

# Far above any real catalogue; a file beyond it is no settings file (/dev/zero, a log).
MAX_FILE_BYTES = 16 * 1024 * 1024
# Tables and arrays inside one another, the document counting as none.
MAX_NESTING = 32
# A file still changing after this many reads is refused.
READ_ATTEMPTS = 3


class _FromEnvironment(enum.Enum):
    FROM_ENVIRONMENT = "from the environment or the default"


# A location not given: the variable's, or else the default one.
FROM_ENVIRONMENT: Final = _FromEnvironment.FROM_ENVIRONMENT
PathArgument: TypeAlias = "str | os.PathLike[str]"

EVENT_ID_KEY = "event-id"


_TRUE_WORDS = frozenset({"true", "1", "yes", "on"})
_FALSE_WORDS = frozenset({"false", "0", "no", "off"})
_STRING_KEYS = ("message-type", "message-syslog-facility", "message-syslog-priority")
_LIST_KEYS = ("message-group-values", "message-audit-rules")
_VALUE_TABLE_KEYS = ("filter-values", "exclude-values")
_EXPRESSION_TABLE_KEY = "filter-regular-expressions"
_USER_KEYS = ("enabled", *_STRING_KEYS, *_LIST_KEYS)
# Values up to this long are interned: types, groups, facility and severity names, field values.
_SHARED_TEXT = 32
# What the tools check the events against; matching never reads them.
_EXAMPLE_KEYS = ("examples", "counter-examples")

Location: TypeAlias = "tuple[str, int | None]"
# Expressions of a load by their text, each the pattern re.compile(text) returned.
Patterns: TypeAlias = "dict[str, re.Pattern[str]]"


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
        super().__init__(one_line(": ".join(parts)))


def one_line(text: str) -> str:
    """The text with control and other unprintable characters escaped, so that a message about
    a hostile name stays one line of a log."""
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii") for c in text)


def _control_character(text: str) -> str | None:
    for char in text:
        if unicodedata.category(char) == "Cc":
            return f"U+{ord(char):04X}"
    return None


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


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
          (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def _user_name(uid: int) -> str:
    try:
        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except KeyError:
        return f"uid {uid}"


def _group_name(gid: int) -> str:
    try:
        return f"{grp.getgrgid(gid).gr_name} (gid {gid})"
    except KeyError:
        return f"gid {gid}"


def check_ownership(path: Path, status: os.stat_result, what: str, warnings: list[str]) -> None:
    """Refuses what a user other than root and the loading one could change, as sshd refuses
    such files; a group-writable one is a warning."""
    mode = stat.S_IMODE(status.st_mode)
    owner = _user_name(status.st_uid)
    if status.st_uid not in (0, os.geteuid()):
        allowed = "root" if os.geteuid() == 0 else f"root or {_user_name(os.geteuid())}, the user reading it,"
        raise EventSettingsError(f"the {what} is owned by {owner} (mode {mode:04o}): only {allowed} may own it",
                                 path)
    if mode & stat.S_IWOTH:
        raise EventSettingsError(f"the {what} is writable by every user (mode {mode:04o}, owner {owner}): "
                                 "only its owner may write it", path)
    if mode & stat.S_IWGRP:
        warnings.append(one_line(f"{path}: warning: the {what} is writable by group {_group_name(status.st_gid)} "
                                 f"(mode {mode:04o}, owner {owner}): its members can change what is tagged"))


def _open_error(path: Path, what: str, error: OSError) -> EventSettingsError:
    reason = "a loop of symbolic links" if error.errno == errno.ELOOP else error.strerror or str(error)
    return EventSettingsError(f"cannot read the {what}: {reason}", path)


def _read_text(path: Path, what: str, warnings: list[str], dir_fd: int | None = None,
               owner_checked: bool = True) -> str:
    """The text of a regular file of at most MAX_FILE_BYTES, read again if it changed meanwhile.

    With ``dir_fd`` the file is the entry named ``path.name`` of that open directory, whatever
    the directory's path names by now."""
    name: str | Path = path if dir_fd is None else path.name
    for _attempt in range(READ_ATTEMPTS):
        try:
            # O_NONBLOCK: opening a FIFO must not wait for a writer.
            fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY, dir_fd=dir_fd)
        except OSError as error:
            raise _open_error(path, what, error) from error
        try:
            before = os.fstat(fd)
            for test, kind in _KINDS:
                if test(before.st_mode):
                    raise EventSettingsError(f"cannot read the {what}: it is {kind}, not a regular file", path)
            if not stat.S_ISREG(before.st_mode):
                raise EventSettingsError(f"cannot read the {what}: not a regular file", path)
            if owner_checked:
                check_ownership(path, before, what, warnings)
            if before.st_size > MAX_FILE_BYTES:
                raise EventSettingsError(f"the {what} is larger than {MAX_FILE_BYTES // 2**20} MiB", path)
            chunks = []
            size = 0
            while size <= MAX_FILE_BYTES:
                chunk = os.read(fd, min(1 << 20, MAX_FILE_BYTES + 1 - size))
                if not chunk:
                    break
                chunks.append(chunk)
                size += len(chunk)
            if size > MAX_FILE_BYTES:
                raise EventSettingsError(f"the {what} is larger than {MAX_FILE_BYTES // 2**20} MiB", path)
            after = os.fstat(fd)
            try:
                named = os.stat(name, dir_fd=dir_fd)
            except OSError:
                named = None
        except OSError as error:
            raise _open_error(path, what, error) from error
        finally:
            os.close(fd)
        # Size, time and inode of the open file and of what the name now points at.
        if named is not None and size == before.st_size and all(
            (later.st_size, later.st_mtime_ns, later.st_ino, later.st_dev)
            == (before.st_size, before.st_mtime_ns, before.st_ino, before.st_dev)
            for later in (after, named)
        ):
            return _decoded(path, b"".join(chunks))
    raise EventSettingsError(f"the {what} changed while it was read, {READ_ATTEMPTS} times: replace settings "
                             "files by renaming a finished file into place", path)


def read_text_file(path: Path, what: str) -> str:
    """A text file that holds no settings (an audit rules listing), whoever owns it, read by the
    settings' rules of kind and size: a FIFO, a device or a huge file is refused, not read until
    memory runs out."""
    return _read_text(path, what, [], owner_checked=False)


def read_text_stream(stream: BinaryIO, name: str, what: str) -> str:
    """Standard input and the like, read to the settings' size bound and no further."""
    data = stream.read(MAX_FILE_BYTES + 1)
    if len(data) > MAX_FILE_BYTES:
        raise EventSettingsError(f"the {what} is larger than {MAX_FILE_BYTES // 2**20} MiB", Path(name))
    return _decoded(Path(name), data)


def _decoded(path: Path, data: bytes) -> str:
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise EventSettingsError(f"not UTF-8 text: {error.reason}", path, line) from error
    # Editors on some systems start UTF-8 files with a byte-order mark; it is no part of the text.
    return text.removeprefix("\ufeff")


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


Scan: TypeAlias = "tuple[dict[tuple[str, ...], int], list[tuple[int, tuple[str, ...]]]]"


def _scan_toml(text: str) -> Scan:
    """First line of every key path up to three deep (event, key, field), and the line of every
    table header with its table's path."""
    lines: dict[tuple[str, ...], int] = {}
    headers: list[tuple[int, tuple[str, ...]]] = []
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
            headers.append((number, table))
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


def _deepest_line(text: str) -> int | None:
    """The first line where arrays and inline tables nest deeper than MAX_NESTING."""
    depth = 0
    for number, raw in enumerate(text.split("\n"), 1):
        if '"' in raw or "'" in raw:
            raw = _STRING_RE.sub("", raw)
        for char in raw.split("#", 1)[0]:
            if char in "[{":
                depth += 1
                if depth > MAX_NESTING:
                    return number
            elif char in "]}":
                depth = max(depth - 1, 0)
    return None


def _too_deep(value: object, depth: int) -> tuple[str, ...] | None:
    """The key path (tables only) to a value nested deeper than MAX_NESTING, or None; walked
    without recursion, since the point is values too deep to recurse into."""
    stack: list[tuple[object, int, tuple[str, ...]]] = [(value, depth, ())]
    while stack:
        item, level, path = stack.pop()
        if isinstance(item, dict):
            children: Any = ((key, child, path + (key,)) for key, child in item.items())
        elif isinstance(item, list):
            children = ((None, child, path) for child in item)
        else:
            continue
        if level > MAX_NESTING:
            return path
        for _key, child, child_path in children:
            if isinstance(child, (dict, list)):
                stack.append((child, level + 1, child_path))
    return None


@dataclass
class _TomlSource:
    """One settings file: its text, kept for the line scan."""

    path: Path
    text: str
    _scan: Scan | None = dataclasses.field(default=None, repr=False)

    def scanned(self) -> Scan:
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
        for number, table in self.scanned()[1]:
            if number > line:
                break
            event = table[0]
        return event

    def header_line(self, depth: int) -> int | None:
        """The line of the first table header whose path is at least this long."""
        return next((number for number, table in self.scanned()[1] if len(table) >= depth), None)

    def error(self, reason: str, event: str, *path: str) -> EventSettingsError:
        key = path[0] if path else None
        return EventSettingsError(reason, self.path, self.line_of(event, *path), None, event, key)

    def parse(self) -> dict[str, Any]:
        try:
            return tomllib.loads(self.text)
        except tomllib.TOMLDecodeError as error:
            raise self._decode_error(str(error)) from error
        except RecursionError as error:
            line = _deepest_line(self.text)
            raise EventSettingsError(f"nested deeper than {MAX_NESTING} levels", self.path, line,
                                     None, None if line is None else self.event_at(line)) from error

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
        if line is not None:
            text = self.text.split("\n")[line - 1].strip()
            if text.startswith("[") and not _HEADER_RE.match(text):
                # A header that did not parse starts no table: the event above is not at fault.
                event = None
                if "]" not in text:
                    reason = f'the table header {text!r} has no closing "]"'
                else:
                    reason = f"{reason} in the table header {text!r}"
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
            # str(): 3.13's typing allows an unnamed section, which this parser never makes.
            raise EventSettingsError("set twice in this section", self.path, error.lineno, None,
                                     str(error.section), error.option) from error
        except configparser.DuplicateSectionError as error:
            raise EventSettingsError("section given twice", self.path, error.lineno, None,
                                     str(error.section)) from error
        except configparser.MissingSectionHeaderError as error:
            text = error.line.strip()
            if text.startswith("["):
                raise EventSettingsError(_unclosed_section(text), self.path, error.lineno) from error
            raise EventSettingsError(f"a key outside any [event] section: {text!r}",
                                     self.path, error.lineno) from error
        except configparser.ParsingError as error:
            line = error.errors[0][0]
            text = self.text.split("\n")[line - 1].strip()
            if text.startswith("["):
                raise EventSettingsError(_unclosed_section(text), self.path, line) from error
            raise EventSettingsError(f"not a 'key = value' line: {text!r}", self.path, line) from error
        return {name: dict(parser.items(name)) for name in parser.sections()}

    def error(self, reason: str, event: str, key: str | None = None) -> EventSettingsError:
        return EventSettingsError(reason, self.path, self.line_of(event, key), None, event, key)


def _unclosed_section(text: str) -> str:
    if "]" not in text:
        return f'the section header {text!r} has no closing "]"'
    return f"not a section header: {text!r}"


# --------------------------------------------------------------------------- checks of one event


def _is_scalar(value: object) -> bool:
    return isinstance(value, (str, int, float))


_DATE_HINT = "a TOML date or time is not a value here: write it in quotes to mean the text"


def _wrong_kind(value: object, wanted: str) -> str:
    """What to say about a value of the wrong kind: dates get a hint of their own, since TOML
    reads an unquoted 2024-01-01 as one."""
    if isinstance(value, (datetime.date, datetime.time)):
        return f'{_DATE_HINT} ("{value.isoformat()}")'
    return wanted


def _has_date(value: object) -> datetime.date | datetime.time | None:
    items = value if isinstance(value, list) else [value]
    return next((item for item in items if isinstance(item, (datetime.date, datetime.time))), None)


def _checked_name(source: _TomlSource, event: str) -> None:
    control = _control_character(event)
    if control is not None:
        raise source.error(f"the event name holds the control character {control}", event)


def _line_separator(text: str) -> str | None:
    """A character other than a control character that ends a line for str.splitlines (U+2028,
    U+2029): a tool reading the rules by lines would cut the rule there."""
    for char in text:
        if len(f"a{char}b".splitlines()) > 1:
            return f"U+{ord(char):04X} ({unicodedata.name(char, 'line break').lower()})"
    return None


def _checked_rules(error: Any, value: object) -> None:
    for rule in value if isinstance(value, list) else [value]:
        if not isinstance(rule, str):
            continue
        control = _control_character(rule)
        if control:
            raise error(f"an audit rule holds the control character {control}: one rule is one line")
        separator = _line_separator(rule)
        if separator:
            raise error(f"an audit rule holds the line break {separator}: one rule is one line")
        problem = entry_problem(rule)
        if problem:
            raise error(f"not one audit rule: {problem}")


def _checked_event(source: _TomlSource, event: str, table: object, compiled: Patterns | None = None,
                   known: Mapping[str, re.Pattern[str]] | None = None) -> dict[str, Any]:
    """The event's settings with "event-id" first and "enabled" as "1" or "0".  With ``compiled``
    (the load's expressions so far, by text) its regular expressions are the patterns their check
    compiled, or found in ``compiled`` or ``known`` (an earlier load's), and go into ``compiled``."""
    _checked_name(source, event)
    if not isinstance(table, dict):
        if isinstance(table, (datetime.date, datetime.time)):
            raise source.error(f"must be a table of settings ([{event}]), not a date", event)
        raise source.error(f"must be a table of settings ([{event}]), not a single value", event)
    deep = _too_deep(table, 1)
    if deep is not None:
        line = source.header_line(MAX_NESTING) or source.line_of(event, *deep[:2])
        raise EventSettingsError(f"nested deeper than {MAX_NESTING} levels", source.path, line, None, event,
                                 deep[0] if deep else None)
    if EVENT_ID_KEY in table:
        raise source.error("is set from the table's name and cannot be given", event, EVENT_ID_KEY)
    if "enabled" not in table:
        raise source.error('missing key "enabled" (true or false)', event)
    flag = enabled_flag(table["enabled"])
    if flag is None:
        raise source.error("must be true or false (or yes/no, on/off, 1/0)", event, "enabled")
    for key in _STRING_KEYS:
        if key in table and not isinstance(table[key], str):
            raise source.error(_wrong_kind(table[key], "must be a string"), event, key)
    for key in _LIST_KEYS:
        value = table.get(key)
        if not (value is None or isinstance(value, str)
                or isinstance(value, list) and all(isinstance(item, str) for item in value)):
            date = _has_date(value)
            raise source.error(_wrong_kind(date, "must be a string or a list of strings"), event, key)
    if "message-audit-rules" in table:
        _checked_rules(lambda reason: source.error(reason, event, "message-audit-rules"),
                       table["message-audit-rules"])
    for key in _VALUE_TABLE_KEYS:
        values = table.get(key)
        if values is None:
            continue
        if not isinstance(values, dict):
            raise source.error("must be a table of field names to values", event, key)
        for name, value in values.items():
            if not (_is_scalar(value) or isinstance(value, list) and all(map(_is_scalar, value))):
                reason = _wrong_kind(_has_date(value), "must be a value or a list of values")
                raise source.error(f'field "{name}": {reason}', event, key, name)
    expressions = table.get(_EXPRESSION_TABLE_KEY)
    patterns: dict[str, re.Pattern[str]] = {}
    if expressions is not None:
        if not isinstance(expressions, dict):
            raise source.error("must be a table of field names to regular expressions", event,
                               _EXPRESSION_TABLE_KEY)
        for name, value in expressions.items():
            if not isinstance(value, str):
                raise source.error(f'field "{name}": must be a regular expression in a string', event,
                                   _EXPRESSION_TABLE_KEY, name)
            if compiled is not None and type(value) is str:
                found = compiled.get(value) or (None if known is None else known.get(value))
                if found is not None:
                    patterns[name] = compiled[value] = found
                    continue
            try:
                # As the catalogue will compile it.  re's cache holds only 512 patterns, so a
                # catalogue that compiles them again gets this pattern only if handed it.
                pattern = re.compile(value)
            except re.error as error:
                at = "" if error.pos is None else f" at position {error.pos}"
                raise source.error(f'field "{name}": not a regular expression: {error.msg}{at} in {value!r}', event,
                                   _EXPRESSION_TABLE_KEY, name) from error
            try:
                # The parsers search it within a bound; re, without one, is no way out.
                BoundedPattern(pattern)
            except PatternTooLarge as error:
                raise source.error(f'field "{name}": {error} in {value!r}', event, _EXPRESSION_TABLE_KEY,
                                   name) from error
            if compiled is not None:
                patterns[name] = pattern
                if type(value) is str:
                    compiled[value] = pattern
    # Keys are a small vocabulary shared by every event: interned, they are stored once and the
    # catalogue's lookups (by interned names) find them by identity.  So are the texts of values:
    # thousands of events name the same few types, groups, facilities and field values.
    settings: dict[str, Any] = {EVENT_ID_KEY: event}
    for key, value in table.items():
        settings[sys.intern(key)] = _interned_keys(value) if isinstance(value, dict) else _interned(value)
    if patterns:
        settings[_EXPRESSION_TABLE_KEY].update(patterns)
    settings["enabled"] = flag
    return settings


def _as_written(settings: dict[str, Any]) -> dict[str, Any]:
    """A deep copy of the settings with every compiled expression back as its text."""
    written = copy.deepcopy(settings)
    for values in written.values():
        expressions = values.get(_EXPRESSION_TABLE_KEY) if isinstance(values, dict) else None
        if isinstance(expressions, dict):
            for name, value in expressions.items():
                if isinstance(value, re.Pattern):
                    expressions[name] = value.pattern
    return written


def _interned(value: Any) -> Any:
    """A short text value interned, or a list's short texts in place; other values as they are.
    Long texts (expressions, rules) are each an event's own: interned, they would only grow the
    interpreter's table of interned names."""
    if type(value) is str:
        return sys.intern(value) if len(value) <= _SHARED_TEXT else value
    if type(value) is list:
        for index, item in enumerate(value):
            if type(item) is str and len(item) <= _SHARED_TEXT:
                value[index] = sys.intern(item)
    return value


def _interned_keys(table: dict[str, Any]) -> dict[str, Any]:
    return {sys.intern(key): _interned(value) for key, value in table.items()}


def _user_value(source: _IniSource, event: str, key: str, text: str) -> str | list[str]:
    if key == "enabled":
        flag = enabled_flag(text)
        if flag is None:
            raise source.error("must be true or false (or yes/no, on/off, 1/0)", event, key)
        return flag
    if key == "message-audit-rules":
        _checked_rules(lambda reason: source.error(reason, event, key), text.split("\n"))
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


class Locations(NamedTuple):
    """What one load reads: the settings directory, the user file and the local settings
    directory (None: none)."""

    settings_dir: Path
    user_file: Path | None
    local_dir: Path | None = None


@dataclass(frozen=True)
class Origin:
    """Where a value came from: a line of a settings file, or the key of a user-file section
    that replaced it (``section`` and ``key`` set)."""

    path: Path
    line: int | None
    section: str | None = None
    key: str | None = None

    def __str__(self) -> str:
        where = str(self.path) if self.line is None else f"{self.path}:{self.line}"
        return where if self.section is None else f"{where} [{self.section}] {self.key}"


class _Origins(Mapping[str, Mapping[str, Origin]]):
    """Event -> key -> origin, each event's worked out when first asked (a line scan per file)."""

    def __init__(self, record: LoadRecord) -> None:
        self._record = record
        self._done: dict[str, Mapping[str, Origin]] = {}

    def __getitem__(self, event: str) -> Mapping[str, Origin]:
        if event not in self._done:
            if event not in self._record.events:
                raise KeyError(event)
            keys = [EVENT_ID_KEY, *self._record.events[event][1], *self._record.overridden.get(event, ())]
            found = {key: self._record.origin(event, key) for key in dict.fromkeys(keys)}
            self._done[event] = {key: origin for key, origin in found.items() if origin is not None}
        return self._done[event]

    def __iter__(self) -> Iterator[str]:
        return iter(self._record.events)

    def __len__(self) -> int:
        return len(self._record.events)


@dataclass
class LoadRecord:
    """What one load read, and where its events and keys came from."""

    events: dict[str, tuple[_TomlSource, tuple[str, ...]]]
    user: _IniSource | None
    overridden: dict[str, tuple[str, ...]]
    locations: Locations = Locations(PACKAGED_SETTINGS_DIR, None)
    files: tuple[Path, ...] = ()
    warnings: tuple[str, ...] = ()
    # Events each file defines, those another file replaced included.
    defined: dict[Path, int] = dataclasses.field(default_factory=dict)

    def origin(self, event: str, key: str | None = None, field_name: str | None = None) -> Origin | None:
        found = self.events.get(event)
        if found is None:
            return None
        source, keys = found
        if key is None or key == EVENT_ID_KEY:
            return Origin(source.path, source.line_of(event))
        if self.user is not None and key in self.overridden.get(event, ()):
            return Origin(self.user.path, self.user.line_of(event, key), event, key)
        if key not in keys:
            return None
        path = (event, key) if field_name is None else (event, key, field_name)
        return Origin(source.path, source.line_of(*path))

    def source_of(self, event: str, key: str | None, field_name: str | None) -> Location | None:
        origin = self.origin(event, key, field_name)
        return None if origin is None else (str(origin.path), origin.line)

    def origins(self) -> Mapping[str, Mapping[str, Origin]]:
        return _Origins(self)


UserFileArgument: TypeAlias = "PathArgument | None | _FromEnvironment"


@dataclass
class LoadRequest:
    """What the loads inside ``ModOrvikEventsLoader.reading()`` or ``answering()`` do, and what
    the last of them returned and read."""

    settings_dir: PathArgument | None = None
    user_file: UserFileArgument = FROM_ENVIRONMENT
    local_dir: UserFileArgument = FROM_ENVIRONMENT
    settings: Mapping[str, Any] | None = None
    keep_copy: bool = False
    compiled: bool = False
    matching_only: bool = False
    known_patterns: Mapping[str, re.Pattern[str]] | None = None
    keep_as_read: Callable[[Mapping[str, Any]], object] | None = None
    result: dict[str, OrvikEventSettings] | None = None
    copy: dict[str, Any] | None = None
    kept: object = None
    patterns: Patterns | None = None
    record: LoadRecord | None = None
    used: bool = False


_REQUEST: ContextVar[LoadRequest | None] = ContextVar("orvik_load_request", default=None)


@contextmanager
def _serving(request: LoadRequest) -> Iterator[LoadRequest]:
    """Makes ``request`` what the loads of this context answer, for the block's duration."""
    token = _REQUEST.set(request)
    try:
        yield request
    finally:
        _REQUEST.reset(token)


def _named(value: UserFileArgument, variable: str, default: Path) -> tuple[Path | None, bool]:
    """A file or directory, and whether it may be absent: an empty name means none, and only
    the default location is optional."""
    if value is FROM_ENVIRONMENT:
        named = os.environ.get(variable)
        if named is None:
            return (default if default.exists() else None), True
        return (Path(named) if named else None), False
    if value is None:
        return None, False
    text = os.fspath(value)
    return (Path(text) if text else None), False


class ModOrvikEventsLoader:
    """Supplies every event's settings, from the settings directory, the local settings
    directory and the user file."""

    default_settings_dir: ClassVar[Path] = DEFAULT_SETTINGS_DIR
    user_settings_file: ClassVar[Path] = USER_SETTINGS_FILE
    packaged_settings_dir: ClassVar[Path] = PACKAGED_SETTINGS_DIR
    local_settings_dir: ClassVar[Path] = LOCAL_SETTINGS_DIR
    _last_load: ClassVar[LoadRecord | None] = None

    @classmethod
    def locations(
        cls, settings_dir: PathArgument | None = None, user_file: UserFileArgument = FROM_ENVIRONMENT,
        local_dir: UserFileArgument = FROM_ENVIRONMENT,
    ) -> Locations:
        """What a load with these arguments reads.

        An explicit argument wins over the environment, which wins over the default locations.
        The packaged catalogue stands in for a default settings directory that does not exist.
        The user file and the local directory are optional at their default places only; None
        or an empty name (also in the variable) means none.
        """
        return cls._resolve(settings_dir, user_file, local_dir)[0]

    @classmethod
    def _resolve(
        cls, settings_dir: PathArgument | None, user_file: UserFileArgument, local_dir: UserFileArgument
    ) -> tuple[Locations, bool, bool]:
        directory = settings_dir if settings_dir is not None else os.environ.get(SETTINGS_DIR_VARIABLE) or None
        if directory is None:
            directory = cls.default_settings_dir if cls.default_settings_dir.is_dir() else cls.packaged_settings_dir
        user, user_optional = _named(user_file, USER_FILE_VARIABLE, cls.user_settings_file)
        local, local_optional = _named(local_dir, LOCAL_DIR_VARIABLE, cls.local_settings_dir)
        return Locations(Path(directory), user, local), user_optional, local_optional

    @classmethod
    @contextmanager
    def reading(
        cls, settings_dir: PathArgument | None = None, user_file: UserFileArgument = FROM_ENVIRONMENT,
        local_dir: UserFileArgument = FROM_ENVIRONMENT, *, keep_copy: bool = False, compiled: bool = False,
        matching_only: bool = False, known_patterns: Mapping[str, re.Pattern[str]] | None = None,
        keep_as_read: Callable[[Mapping[str, Any]], object] | None = None,
    ) -> Iterator[LoadRequest]:
        """Points the loads of this context (the catalogue's, which pass no arguments, too) at
        these locations; the request yielded tells what the last load returned and read, and
        with ``keep_copy`` a copy of its result made before anyone changed it.  With ``compiled``
        the loads return each regular expression as the pattern their check compiled, which
        ``re.compile`` hands back as it is, so that a catalogue built from them compiles each once;
        the copy still holds the expressions as written; the request's ``patterns`` then holds
        them by text, and ``known_patterns`` (an earlier load's) spares compiling those again.
        With ``matching_only`` the loads keep what matching needs: no examples in the settings,
        and no memory of the files' texts for ``source_of`` after the load.  ``keep_as_read`` is
        given the result before anyone changed it, and what it returns is the request's ``kept``
        (what a copy would be wanted for, without the copy)."""
        with _serving(LoadRequest(settings_dir, user_file, local_dir, keep_copy=keep_copy,
                                  compiled=compiled, matching_only=matching_only, known_patterns=known_patterns,
                                  keep_as_read=keep_as_read)) as request:
            yield request

    @classmethod
    @contextmanager
    def answering(cls, settings: Mapping[str, Any], *, keep_copy: bool = False) -> Iterator[LoadRequest]:
        """The next load of this context returns ``settings`` itself, reading no file; a
        second load in it is an error."""
        with _serving(LoadRequest(settings=settings, keep_copy=keep_copy)) as request:
            yield request

    @classmethod
    def load_event_settings(
        cls, settings_dir: PathArgument | None = None, user_file: UserFileArgument = FROM_ENVIRONMENT,
        local_dir: UserFileArgument = FROM_ENVIRONMENT,
    ) -> dict[str, OrvikEventSettings]:
        """A new dict from event identifier to that event's settings, files in name order and
        events in file order, the local directory's events in place of those they replace,
        with the user file's overrides applied.  Called with no arguments inside ``reading()``
        or ``answering()``, it does what that context asks."""
        request = _REQUEST.get()
        if request is None or settings_dir is not None or user_file is not FROM_ENVIRONMENT \
                or local_dir is not FROM_ENVIRONMENT:
            return cls._load(settings_dir, user_file, local_dir)[0]
        if request.settings is not None:
            if request.used:
                raise RuntimeError("the settings handed to ModOrvikEventsLoader.answering() serve one load")
            request.used = True
            result = cast("dict[str, OrvikEventSettings]", request.settings)
        else:
            request.patterns = {} if request.compiled else None
            result, request.record = cls._load(request.settings_dir, request.user_file, request.local_dir,
                                               request.patterns, request.matching_only, request.known_patterns)
        if request.keep_as_read is not None:
            request.kept = request.keep_as_read(result)
        if request.keep_copy:
            request.copy = (_as_written if request.compiled else copy.deepcopy)(dict(result.items()))
        request.result = result
        return result

    @classmethod
    def _load(
        cls, settings_dir: PathArgument | None, user_file: UserFileArgument, local_dir: UserFileArgument,
        compiled: Patterns | None = None, matching_only: bool = False,
        known_patterns: Mapping[str, re.Pattern[str]] | None = None,
    ) -> tuple[dict[str, OrvikEventSettings], LoadRecord]:
        locations, user_optional, local_optional = cls._resolve(settings_dir, user_file, local_dir)
        warnings: list[str] = []
        files: list[Path] = []
        defined: dict[Path, int] = {}
        events: dict[str, dict[str, Any]] = {}
        origins: dict[str, tuple[_TomlSource, tuple[str, ...]]] = {}

        def read(directory: Path, what: str, optional: bool) -> None:
            # Within one directory an event is defined once; the local one replaces the main one's.
            defined_here: set[str] = set()
            with cls._settings_files(directory, what, warnings, optional) as (dir_fd, paths):
                for path in paths:
                    source = _TomlSource(path, _read_text(path, "settings file", warnings, dir_fd))
                    files.append(path)
                    tables = source.parse()
                    defined[path] = len(tables)
                    for event, table in tables.items():
                        if event in defined_here:
                            first = origins[event][0]
                            raise source.error(f"already defined at {first.path}:{first.line_of(event)}", event)
                        defined_here.add(event)
                        events[event] = _checked_event(source, event, table, compiled, known_patterns)
                        if event in origins:
                            dropped = _dropped_keys(source, event, table, origins[event])
                            if dropped:
                                warnings.append(dropped)
                        origins[event] = source, tuple(table)

        read(locations.settings_dir, "settings directory", False)
        if locations.local_dir is not None:
            read(locations.local_dir, "local settings directory", local_optional)
        user: _IniSource | None = None
        overridden: dict[str, tuple[str, ...]] = {}
        if locations.user_file is not None:
            user = cls._read_user_file(locations.user_file, not user_optional, warnings)
        if user is not None:
            for event, values in user.parse().items():
                if event not in events:
                    raise user.error(_unknown_event(event, events, origins, locations), event)
                for key, text in values.items():
                    events[event][key] = _user_value(user, event, key, text)
                overridden[event] = tuple(values)
        record = LoadRecord(origins, user, overridden, locations, tuple(files), tuple(warnings), defined)
        if matching_only:
            for settings in events.values():
                for key in _EXAMPLE_KEYS:
                    settings.pop(key, None)
        else:
            cls._last_load = record
        return cast("dict[str, OrvikEventSettings]", events), record

    @classmethod
    def source_of(cls, event_id: str, key: str | None = None, field: str | None = None) -> Location | None:
        """(file, line) where the last load found the event, or one of its keys (and a field of
        a table key), or None for what it did not load.  The line is None where it is unknown."""
        record = cls._last_load
        return None if record is None else record.source_of(event_id, key, field)

    @staticmethod
    @contextmanager
    def _settings_files(
        directory: Path, what: str, warnings: list[str], optional: bool = False
    ) -> Iterator[tuple[int | None, list[Path]]]:
        """The directory, open, and its *.toml entries.  The owner is judged and the entries are
        listed and opened through that one open directory, so a path swapped meanwhile (a link
        flipped in a folder above) cannot slip another directory in after the check."""
        try:
            # The path's own links are followed, once: the packaged catalogue is reached through one.
            dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except FileNotFoundError as error:
            if not optional:
                raise _open_error(directory, what, error) from error
            dir_fd = None
        except OSError as error:
            raise _open_error(directory, what, error) from error
        if dir_fd is None:
            yield None, []
            return
        try:
            try:
                check_ownership(directory, os.fstat(dir_fd), what, warnings)
                with os.scandir(dir_fd) as entries:
                    # Everything named *.toml but a directory: what is no regular file is refused
                    # by name when read, a broken link as unreadable.
                    names = sorted(entry.name for entry in entries
                                   if entry.name.endswith(".toml") and not _is_dir(entry))
            except OSError as error:
                raise _open_error(directory, what, error) from error
            yield dir_fd, [directory / name for name in names]
        finally:
            os.close(dir_fd)

    @staticmethod
    def _read_user_file(path: Path, required: bool, warnings: list[str]) -> _IniSource | None:
        try:
            return _IniSource(path, _read_text(path, "user settings file", warnings))
        except EventSettingsError as error:
            if not required and isinstance(error.__cause__, FileNotFoundError):
                return None  # removed since locations() looked
            raise


def _dropped_keys(source: _TomlSource, event: str, table: Mapping[str, Any],
                  replaced: tuple[_TomlSource, tuple[str, ...]]) -> str | None:
    """A warning when a local event replaces another whole and so drops keys the other had:
    a local table written with only the keys to change loses the rest (its rules, its filters)."""
    earlier, keys = replaced
    lacking = [key for key in keys if key not in table]
    if not lacking:
        return None
    names = ", ".join(f'"{key}"' for key in lacking)
    return one_line(f"{source.path}:{source.line_of(event)}: warning: event \"{event}\" replaces the one at "
                    f"{earlier.path}:{earlier.line_of(event)} whole and lacks its keys {names}: write every key "
                    "the event needs here, or change single values in the user file instead")


def _is_dir(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_dir()
    except OSError:
        return False


def _unknown_event(event: str, events: Mapping[str, Any], origins: Mapping[str, tuple[_TomlSource, tuple[str, ...]]],
                   locations: Locations) -> str:
    normal = unicodedata.normalize("NFC", event)
    for name in events:
        if unicodedata.normalize("NFC", name) == normal:
            source = origins[name][0]
            return (f'no such event, but "{name}" at {source.path}:{source.line_of(name)} differs from this '
                    "section's name only in Unicode normalisation (the same letters, composed otherwise: "
                    f"{ascii(event)} here, {ascii(name)} there): write the name with the same characters")
    where = str(locations.settings_dir) if locations.local_dir is None else \
        f"{locations.settings_dir} or {locations.local_dir}"
    return f"no such event in {where}"


__all__ = [
    "EventSettingsError",
    "FROM_ENVIRONMENT",
    "LoadRecord",
    "LoadRequest",
    "Locations",
    "ModOrvikEventsLoader",
    "Origin",
    "enabled_flag",
    "read_text_file",
    "read_text_stream",
]
