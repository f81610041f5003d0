"""syslog-ng ``python()`` parser that tags messages with the first matching catalogue event.

Configured as::

    parser p_orvik {
        python(class("syslog_ng_mod_orvik.parser.OrvikEventParser")
               options("message-type" "audit" "group-field" ".auditd.key"));
    };

``init`` reads the catalogue afresh and builds, for the configured message type, a native Matcher;
``parse`` is the native base's C method: no Python frame runs per message.

A catalogue that cannot be loaded never stops the daemon: a reload keeps the one in use, and a
start takes the last one that loaded on this host, else the packaged one alone (unless
``refuse-broken-catalogue`` says yes).  Every start and reload rewrites the status file.
"""

from __future__ import annotations

import importlib
import os
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol

from syslog_ng_mod_orvik import saved_catalogue
from syslog_ng_mod_orvik.compat_syscalls import syscall_translation
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import PACKAGED_SETTINGS_DIR, enabled_flag
from syslog_ng_mod_orvik.mod_orvik_matcher import FIELD_NAME_LIMIT, Matcher, ParserBase
from syslog_ng_mod_orvik.mod_orvik_regex import DEFAULT_STEP_LIMIT, BoundedPattern
from syslog_ng_mod_orvik.status import (
    CatalogueKind,
    DaemonStatus,
    FileHash,
    ParserStatus,
    Refusal,
    file_hashes,
    now,
    status_file,
    write_status,
)

__all__ = ["OrvikEventParser", "build_matcher", "DEFAULT_REGEX_STEP_LIMIT"]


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


def _daemon_parser_base() -> Any:
    """syslog-ng 4 takes only a subclass of its ``syslogng.LogParser``; 3.38 has none, and outside
    syslog-ng there is no ``syslogng``: then ``object``, which adds nothing to the bases."""
    try:
        module: Any = importlib.import_module("syslogng")
    except ImportError:
        return object
    return getattr(module, "LogParser", object)


_DaemonParserBase: Any = _daemon_parser_base()

# The matcher's search bound (steps of the regular-expression engine) when the option is not given.
DEFAULT_REGEX_STEP_LIMIT = DEFAULT_STEP_LIMIT


# Searchers by step limit and pattern: those of the matchers in force and of the ones they
# replaced, so that a load which hands out the same patterns again compiles none of them again.
_searchers: dict[int, dict[re.Pattern[Any], Any]] = {}


def _pattern_factory(step_limit: int) -> Callable[[re.Pattern[Any]], object]:
    """What searches the catalogue's patterns: no message may hold the daemon, so within a bound."""
    known = _searchers.setdefault(step_limit, {})

    def searcher(pattern: re.Pattern[Any]) -> BoundedPattern[Any]:
        found = known.get(pattern)
        if found is None or found.pattern is not pattern:
            found = known[pattern] = BoundedPattern(pattern, step_limit)
        return found

    return searcher


def _on_step_limit(step_limit: int) -> Callable[[str, str, object], None]:
    def report(event_id: str, field: str, searcher: object) -> None:
        logger.error(
            f"orvik parser: event {event_id!r}, key {field!r}: the expression found no answer within"
            f" {step_limit} steps; such messages do not match it (logged once until the settings are read again)"
        )

    return report


def build_matcher(groups: Mapping[str, Any] | None, prefix: str,
                  step_limit: int = DEFAULT_REGEX_STEP_LIMIT,
                  made: dict[re.Pattern[Any], object] | None = None) -> Matcher:
    """Matcher records for the groups that ``get_event_groups`` returned for one message type;
    ``made`` gets each pattern's searcher.  A 32-bit audit record's syscall is read as the 64-bit
    call's (``compat_syscalls``)."""
    factory = _pattern_factory(step_limit)
    if made is not None:
        recorded = made

        def recording(pattern: re.Pattern[Any]) -> object:
            searcher = recorded[pattern] = factory(pattern)
            return searcher

        return Matcher(groups, prefix, recording, _on_step_limit(step_limit), syscall_translation())
    return Matcher(groups, prefix, factory, _on_step_limit(step_limit), syscall_translation())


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


# --------------------------------------------------------------------------- the catalogue in force


@dataclass(frozen=True)
class _InForce:
    """The catalogue the process's parsers tag with, and what the log and status say of it."""

    kind: CatalogueKind
    loaded: str
    description: str
    settings_dirs: tuple[str, ...]
    user_file: str | None
    files: tuple[FileHash, ...]


# Set whenever a catalogue is published; a reload that fails keeps it with the catalogue.
_in_force: list[_InForce] = []
# Status file -> (message type, group field) -> that parser's entry: the parsers of one daemon
# share the file, and each rewrites it whole.
_status_entries: dict[Path, dict[tuple[str, str], ParserStatus]] = {}


def _places(settings_dirs: Any, user_file: Any) -> str:
    dirs = ", ".join(str(folder) for folder in settings_dirs) or "no settings directory"
    return f"{dirs}, " + ("no user file" if user_file is None else f"user file {user_file}")


def _in_force_of(loaded: Any, kind: CatalogueKind, description: str) -> _InForce:
    user = None if loaded.user_file is None else str(loaded.user_file)
    files = file_hashes([*loaded.files, *([] if user is None else [user])])
    return _InForce(kind, now(), description, tuple(str(d) for d in loaded.settings_dirs), user, files)


def _publish(loading: Any, loaded: Any, in_force: _InForce) -> None:
    loading.publish(loaded)
    _in_force[:] = [in_force]
    _keep_matchers_of(loaded.events)


def _current_in_force() -> _InForce:
    if _in_force:
        return _in_force[0]
    # Published by someone other than a parser: nothing known of its files.
    return _InForce("loaded", now(), "the catalogue in use", (), None, ())


def _save(name: str, state: Path, loaded: Any, in_force: _InForce) -> None:
    """Keeps what loaded for a start with broken settings; a failure costs only that."""
    # The settings' saved text, made as they were read, when the load kept that instead of them.
    settings = loaded.kept if isinstance(loaded.kept, saved_catalogue.SettingsText) else loaded.settings
    try:
        if saved_catalogue.save(state, settings, in_force.settings_dirs, in_force.user_file, in_force.files):
            logger.info(f"{name}: saved as the catalogue to start with should the settings not load, in {state}")
    except Exception as exc:
        logger.warning(_one_line(f"{name}: the catalogue that loaded is not saved for a start with broken settings"
                                 f" (the packaged catalogue would stand in): {_error_text(exc)}"))


def _fallback(name: str, loading: Any, state: Path, message_type: str, prefix: str,
              step_limit: int) -> tuple[Matcher, int, _InForce] | None:
    """The matcher of the saved catalogue, else of the packaged one alone, published."""
    try:
        saved = saved_catalogue.read_saved(state)
        if saved is not None:
            loaded = loading.catalogue_from_settings(saved.settings)
            groups = loaded.events.get_event_groups(message_type)
            matcher = build_matcher(groups, prefix, step_limit)
            # Where the saved settings were read, not the nowhere of settings in memory.
            in_force = _InForce("saved", now(), f"the catalogue last loaded on this host (saved {saved.saved} in "
                                f"{saved.path}, read then from {_places(saved.settings_dirs, saved.user_file)})",
                                saved.settings_dirs, saved.user_file, saved.files)
            _publish(loading, loaded, in_force)
            return matcher, _event_count(groups), in_force
    except Exception as exc:
        logger.error(f"{name}: the saved catalogue is refused: {_error_text(exc)}")
    try:
        loaded = loading.load_catalogue(PACKAGED_SETTINGS_DIR, user_file=None, local_dir=None)
        groups = loaded.events.get_event_groups(message_type)
        matcher = build_matcher(groups, prefix, step_limit)
    except Exception as exc:
        logger.error(f"{name}: the packaged catalogue cannot be loaded either: {_error_text(exc)}")
        return None
    in_force = _in_force_of(loaded, "packaged", f"the packaged catalogue alone ({PACKAGED_SETTINGS_DIR}, "
                            "no local settings, no user file)")
    _publish(loading, loaded, in_force)
    return matcher, _event_count(groups), in_force


def _write_status(name: str, path: Path, message_type: str, group_field: str, events: int,
                  refusal: Refusal | None) -> None:
    entries = _status_entries.setdefault(path, {})
    before = entries.get((message_type, group_field))
    if refusal is None and before is not None:
        refusal = before.last_refusal
    in_force = _current_in_force()
    entries[message_type, group_field] = ParserStatus(
        message_type, group_field, in_force.kind, in_force.loaded, in_force.settings_dirs, in_force.user_file,
        in_force.files, events, refusal)
    try:
        write_status(path, DaemonStatus(os.getpid(), now(), tuple(entries.values())))
    except OSError as exc:
        logger.warning(_one_line(f"{name}: the status file {path} cannot be written: {_error_text(exc)}"))


def _started_before(message_type: str, group_field: str) -> bool:
    """Whether this parser ran in the process already, so that this init is a reload."""
    return any((message_type, group_field) in entries for entries in _status_entries.values())


# --------------------------------------------------------------------------- reads kept


@dataclass(frozen=True)
class _Catalogue:
    """What the daemon keeps of a good load: what matching and the log lines need, not the
    settings as read, the files' texts nor where each key was written."""

    events: Any
    settings_dirs: tuple[Any, ...]
    files: tuple[Any, ...]
    user_file: Any
    warnings: tuple[str, ...]
    per_file: Mapping[Any, int]
    types: tuple[str, ...]

    def events_per_file(self) -> Mapping[Any, int]:
        return self.per_file

    def message_types(self) -> tuple[str, ...]:
        return self.types


def _kept(loaded: Any) -> _Catalogue:
    return _Catalogue(loaded.events, tuple(loaded.settings_dirs), tuple(loaded.files), loaded.user_file,
                      tuple(loaded.warnings), dict(loaded.events_per_file()), tuple(loaded.message_types()))


@dataclass
class _Read:
    """One read of the settings files and what it gave: a catalogue, or the refusal."""

    fingerprint: object
    catalogue: _Catalogue | None = None
    refusal: BaseException | None = None
    in_force: _InForce | None = None


# The last read; a start or reload that finds the files as it read them takes what it gave, so
# the parsers of one process, and reloads for reasons not ours, parse the settings once.
_last_read: list[_Read] = []
# (catalogue instance, message type, prefix, step limit) -> (instance, its matcher, events, its
# searchers): the matchers of the catalogue in force, rebuilt only with the catalogue.
_matchers: dict[tuple[int, str, str, int], tuple[Any, Matcher, int, dict[re.Pattern[Any], object]]] = {}
# The expressions of the last load that was read whole, by text, handed to the next load.
_patterns: list[Mapping[str, re.Pattern[str]]] = []


def _fingerprint(loading: Any) -> object | None:
    try:
        fingerprint: object = loading.settings_fingerprint()
        return fingerprint
    except Exception:
        return None  # what cannot be fingerprinted is never taken as unchanged


def _read_catalogue(loading: Any) -> tuple[_Read, Any]:
    """The read of the settings as they are, and the load itself when it was read afresh (for
    saving, after which it is dropped); a refusal raises, again when the read is kept."""
    fingerprint = _fingerprint(loading)
    last = _last_read[0] if _last_read else None
    if last is not None and fingerprint is not None and last.fingerprint == fingerprint:
        if last.refusal is not None:
            raise last.refusal.with_traceback(None)
        return last, None
    read = _Read(fingerprint)
    _last_read[:] = [read]
    try:
        loaded = loading.load_catalogue(matching_only=True, known_patterns=_patterns[0] if _patterns else None,
                                        keep_as_read=saved_catalogue.settings_text)
    except Exception as exc:
        read.refusal = exc.with_traceback(None)
        raise
    read.catalogue = _kept(loaded)
    _patterns[:] = [loaded.patterns]
    return read, loaded


def _matcher_of(events: Any, message_type: str, prefix: str, step_limit: int) -> tuple[Matcher, int]:
    key = (id(events), message_type, prefix, step_limit)
    found = _matchers.get(key)
    if found is not None and found[0] is events:
        return found[1], found[2]
    groups = events.get_event_groups(message_type)
    made: dict[re.Pattern[Any], object] = {}
    matcher = build_matcher(groups, prefix, step_limit, made)
    _matchers[key] = events, matcher, _event_count(groups), made
    return matcher, _event_count(groups)


def _keep_matchers_of(events: Any) -> None:
    """Drops the matchers of other catalogues; the searchers kept are those of the matchers
    there were, for the parsers still to build theirs from the catalogue now in force."""
    replaced = [key for key, (instance, _, _, _) in _matchers.items() if instance is not events]
    if not replaced:
        return
    searchers: dict[int, dict[re.Pattern[Any], Any]] = {}
    for (_, _, _, step_limit), (_, _, _, made) in _matchers.items():
        searchers.setdefault(step_limit, {}).update(made)
    _searchers.clear()
    _searchers.update(searchers)
    for key in replaced:
        del _matchers[key]


# --------------------------------------------------------------------------- options

_OPTIONS = {"message_type", "group_field", "prefix", "drop_unmatched", "regex_step_limit",
            "refuse_broken_catalogue", "state_dir", "status_file"}
_REQUIRED = ("message_type", "group_field")
# The longest field the prefix starts: <prefix>facility.
_LONGEST_SUFFIX = len("facility")


def _option_name(key: str) -> str:
    return key.replace("_", "-")


def _yes_no(values: Mapping[str, str], key: str) -> bool | None:
    """A yes/no option (default no) in the words the settings' "enabled" takes: yes/no, on/off,
    true/false, 1/0, any case; None, logged, for any other."""
    text = values.get(key, "no")
    flag = enabled_flag(text)
    if flag is None:
        logger.error(f"orvik parser: {_option_name(key)} must be yes or no (or on/off, true/false, 1/0), "
                     f"not {text!r}")
        return None
    return flag == "1"


def _text(value: object) -> str:
    return value if isinstance(value, str) else str(value)


def _too_long(key: str, name: str, extra: int = 0) -> bool:
    """Logs an option naming a field syslog-ng cannot hold (its names are at most 255 bytes)."""
    try:
        size = len(name.encode("utf-8")) + extra
    except UnicodeEncodeError:
        logger.error(f"orvik parser: {_option_name(key)} {name[:40]!r} is not valid text")
        return True
    if size <= FIELD_NAME_LIMIT:
        return False
    logger.error(f"orvik parser: {_option_name(key)} {name[:40]!r}... names a field of {size} bytes;"
                 f" syslog-ng holds no field name longer than {FIELD_NAME_LIMIT}")
    return True


# --------------------------------------------------------------------------- the parser


class OrvikEventParser(ParserBase, _DaemonParserBase):  # type: ignore[misc]
    """Sets ``<prefix>event``, ``<prefix>facility``, ``<prefix>severity`` and the priority of
    messages that match a catalogue event. ``parse`` is the native base's."""

    def init(self, options: Mapping[str, Any]) -> bool:
        settings = self._read_options(options)
        places = None if settings is None else self._read_places(options)
        if settings is None or places is None:
            return False
        message_type, group_field, prefix, drop, step_limit = settings
        refuse_broken, state, status_path = places
        # Several parsers log here: each line says which one.
        name = f"orvik parser (message-type {message_type!r}, group-field {group_field!r})"
        try:
            loading, current_instance = _catalogue_api()
        except Exception as exc:
            logger.error(f"{name}: the event catalogue cannot be imported: {_error_text(exc)}")
            return False

        in_use = current_instance()
        refusal: Refusal | None = None
        try:
            # Built beside the one in use; it takes over only when built whole.
            read, loaded = _read_catalogue(loading)
            catalogue = read.catalogue
            assert catalogue is not None
            matcher, count = _matcher_of(catalogue.events, message_type, prefix, step_limit)
        except Exception as exc:
            refusal = Refusal(now(), _error_text(exc))
            if in_use is None and refuse_broken:
                logger.error(f"{name}: the event catalogue cannot be loaded: {_error_text(exc)}")
                return False
            if in_use is None:
                # The host's logging must not stop for a settings file: tag with what loaded before.
                fallback = _fallback(name, loading, state, message_type, prefix, step_limit)
                if fallback is None:
                    logger.error(f"{name}: the event catalogue cannot be loaded: {_error_text(exc)}")
                    return False
                matcher, count, in_force = fallback
            else:
                in_force = _current_in_force()
                try:
                    matcher, count = _matcher_of(in_use, message_type, prefix, step_limit)
                except Exception as again:
                    logger.error(f"{name}: the event catalogue in use is unusable: {_error_text(again)}")
                    return False
            what = f"{_one_line(in_force.description)}, {count} enabled events of this message type"
            if in_use is not None and _started_before(message_type, group_field):
                # A failing init during a reload makes syslog-ng revert, and a failing revert aborts it.
                logger.error(f"{name}: the event catalogue cannot be reloaded, keeping the one in use ({what}): "
                             + _error_text(exc))
            else:
                logger.error(f"{name}: the event catalogue cannot be loaded, so this parser tags with {what},"
                             f" until a reload loads it: {_error_text(exc)}")
            _events_by_type[message_type] = count
        else:
            if read.in_force is None:
                read.in_force = _in_force_of(catalogue, "loaded", "the catalogue loaded from "
                                             + _places(catalogue.settings_dirs, catalogue.user_file))
            _publish(loading, catalogue, read.in_force)
            self._report(name, catalogue, message_type, count)
            if loaded is not None:
                # The settings as read serve the saved catalogue only: saved, they are let go.
                _save(name, state, loaded, read.in_force)
                del loaded

        # The whole matcher is swapped at once; a parse running meanwhile finishes with the old one.
        self.use(matcher, group_field, drop)
        _write_status(name, status_path, message_type, group_field, count, refusal)
        return True

    @staticmethod
    def _report(name: str, loaded: Any, message_type: str, count: int) -> None:
        for warning in loaded.warnings:
            logger.warning(f"{name}: {_one_line(warning)}")
        for path in _emptied_files(loaded):
            logger.warning(_one_line(f"{name}: {path} held events at the last load and holds none now"))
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

    @staticmethod
    def _read_options(options: Mapping[str, Any]) -> tuple[str, str, str, bool, int] | None:
        unknown = sorted(_option_name(k) for k in options if k not in _OPTIONS)
        if unknown:
            logger.error(f"orvik parser: unknown option(s): {', '.join(unknown)}")
            return None
        values = {k: _text(v) for k, v in options.items()}
        for key in _REQUIRED:
            if not values.get(key):
                logger.error(f"orvik parser: missing option: {_option_name(key)}")
                return None
        drop = _yes_no(values, "drop_unmatched")
        if drop is None:
            return None
        limit_text = values.get("regex_step_limit", str(DEFAULT_REGEX_STEP_LIMIT)).strip()
        if not limit_text.isdigit() or not limit_text.isascii() or int(limit_text) < 1:
            logger.error(f"orvik parser: regex-step-limit must be a positive integer, not {limit_text!r}")
            return None
        prefix = values.get("prefix", ".orvik.")
        if _too_long("group_field", values["group_field"]) or _too_long("prefix", prefix, _LONGEST_SUFFIX):
            return None
        return values["message_type"], values["group_field"], prefix, drop, int(limit_text)

    @staticmethod
    def _read_places(options: Mapping[str, Any]) -> tuple[bool, Path, Path] | None:
        """Whether a catalogue that does not load at start refuses the start, and the state
        directory and status file (the options, else the variables, else the defaults)."""
        values = {k: _text(v) for k, v in options.items()}
        refuse = _yes_no(values, "refuse_broken_catalogue")
        if refuse is None:
            return None
        return refuse, saved_catalogue.state_dir(values.get("state_dir")), status_file(values.get("status_file"))

    def deinit(self) -> None:
        self.use(None, self.group_field, self.drop_unmatched)
