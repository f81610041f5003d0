"""The package's own way to the event catalogue: load one from given locations or from settings
in memory, look at it, and make it the one the process uses.

    from syslog_ng_mod_orvik.loading import load_catalogue, publish

    catalogue = load_catalogue("/srv/event-settings", user_file=None)  # no user file
    catalogue.events.get_event_groups("audit")   # a fresh instance, not yet the process's
    catalogue.origins["etc-write"]["enabled"]    # where that value was set
    publish(catalogue)                           # ModOrvikEvents() now returns it

    read_settings("/srv/event-settings")          # the settings as read, no catalogue built
    settings_fingerprint()                        # equal while a load would read the same files

Each load goes through the catalogue's own construction, whose loader call (with no arguments)
is answered from the locations or settings given here; no environment variable is set and no
class is replaced, so concurrent loads in other threads or contexts read what they asked for.
"""

from __future__ import annotations

import copy
import os
import re
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final, cast

from syslog_ng_mod_orvik.common.mod_orvik_decorators import replace_instance
from syslog_ng_mod_orvik.config.mod_orvik_events import ModOrvikEvents
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    FROM_ENVIRONMENT,
    EventSettingsError,
    LoadRecord,
    LoadRequest,
    ModOrvikEventsLoader,
    Origin,
    UserFileArgument,
    read_text_file,
    read_text_stream,
)
from syslog_ng_mod_orvik.settings_fingerprint import settings_fingerprint

__all__ = [
    "DEFAULT_LOCAL_DIR",
    "DEFAULT_USER_FILE",
    "EventSettingsError",
    "LoadedCatalogue",
    "Origin",
    "catalogue_from_settings",
    "load_catalogue",
    "publish",
    "read_settings",
    "read_text_file",
    "read_text_stream",
    "settings_fingerprint",
]

# The location the variable names, or else the default one (optional there).
DEFAULT_USER_FILE: Final = FROM_ENVIRONMENT
DEFAULT_LOCAL_DIR: Final = FROM_ENVIRONMENT

Settings = dict[str, Any]

if TYPE_CHECKING:
    from syslog_ng_mod_orvik.config.mod_orvik_events import _ModOrvikEventsClass as CatalogueInstance
else:
    CatalogueInstance = Any


@dataclass(frozen=True)
class LoadedCatalogue:
    """One load: the catalogue instance it built and what it was built from.

    ``events`` is a new instance of the catalogue class, not yet the one ``ModOrvikEvents()``
    returns (``publish`` makes it so).  ``settings`` holds every event's settings as the loader
    read them, ``processed`` the same mappings after the catalogue processed them in place
    (the index holds these).  ``origins`` maps event -> key -> where that value came from (the
    key "event-id" standing for the event's table); it is empty for settings from memory.
    ``settings_dirs`` are the directories read (the main one, then the local one), ``files``
    the settings files read in order, ``user_file`` the user file or None, ``warnings`` what
    the loader found worth saying (group-writable files), one line each.  ``patterns`` holds
    the load's regular expressions by text (for a later load's ``known_patterns``), ``kept``
    what ``keep_as_read`` made of the settings as read (``settings`` is then empty).
    """

    events: CatalogueInstance
    settings: Mapping[str, Settings]
    processed: Mapping[str, Settings]
    origins: Mapping[str, Mapping[str, Origin]]
    settings_dirs: tuple[Path, ...]
    files: tuple[Path, ...]
    user_file: Path | None
    warnings: tuple[str, ...] = ()
    _record: LoadRecord | None = field(default=None, repr=False, compare=False)
    patterns: Mapping[str, re.Pattern[str]] = field(default_factory=dict, repr=False, compare=False)
    kept: object = field(default=None, repr=False, compare=False)

    def message_types(self) -> list[str]:
        """The message types of the enabled events, in the order the index has them."""
        types: dict[str, None] = {}
        for settings in self.processed.values():
            if settings.get("enabled") == "1":
                types.setdefault(settings.get("message-type", ""), None)
        return list(types)

    def index(self) -> dict[str, Any]:
        """The whole event-group index: message type -> group value -> processed settings."""
        return {message_type: self.events.get_event_groups(message_type) for message_type in self.message_types()}

    def events_per_file(self) -> dict[Path, int]:
        """How many events each settings file read defines (replaced ones included)."""
        return {} if self._record is None else dict(self._record.defined)

    def origin(self, event: str, key: str | None = None, field_name: str | None = None) -> Origin | None:
        """Where the event's table, one of its keys, or a field of a table key was written."""
        return None if self._record is None else self._record.origin(event, key, field_name)


def _construct(request: LoadRequest) -> CatalogueInstance:
    bare = ModOrvikEvents.__wrapped__
    instance = bare.__new__(bare)
    bare.__init__(instance)
    if request.result is None:
        raise RuntimeError("the catalogue was built without asking the loader")
    return instance


def _loaded(instance: CatalogueInstance, request: LoadRequest) -> LoadedCatalogue:
    assert request.result is not None and (request.copy is not None or request.keep_as_read is not None)
    record = request.record
    processed = cast("dict[str, Settings]", dict(request.result.items()))
    as_read = {} if request.copy is None else request.copy
    if record is None:
        return LoadedCatalogue(instance, as_read, processed, {}, (), (), None, kept=request.kept)
    locations = record.locations
    dirs = (locations.settings_dir,) if locations.local_dir is None else (locations.settings_dir, locations.local_dir)
    return LoadedCatalogue(instance, as_read, processed, record.origins(), dirs,
                           record.files, record.user.path if record.user is not None else None,
                           record.warnings, record, request.patterns or {}, request.kept)


def load_catalogue(
    settings_dir: str | os.PathLike[str] | None = None,
    user_file: UserFileArgument = DEFAULT_USER_FILE,
    local_dir: UserFileArgument = DEFAULT_LOCAL_DIR,
    *,
    matching_only: bool = False,
    known_patterns: Mapping[str, re.Pattern[str]] | None = None,
    keep_as_read: Callable[[Mapping[str, Any]], object] | None = None,
) -> LoadedCatalogue:
    """A catalogue built from files.

    ``settings_dir`` None: ``$ORVIK_EVENT_SETTINGS_DIR``, else the default directory, else the
    packaged catalogue.  ``user_file`` and ``local_dir``: a path (which must exist), None or ""
    for none, or the DEFAULT_* value for the variable's location or else the default one.
    Bad settings raise EventSettingsError naming file, line, event and key.  ``matching_only``:
    what the daemon needs, without the examples the tools check events against.
    ``known_patterns``: an earlier load's ``patterns``, whose expressions are not compiled again.
    ``keep_as_read``: made of the settings as read, into ``kept``, instead of their copy.
    """
    with ModOrvikEventsLoader.reading(settings_dir, user_file, local_dir, keep_copy=keep_as_read is None,
                                      compiled=True, matching_only=matching_only, known_patterns=known_patterns,
                                      keep_as_read=keep_as_read) as request:
        instance = _construct(request)
    return _loaded(instance, request)


def read_settings(
    settings_dir: str | os.PathLike[str] | None = None,
    user_file: UserFileArgument = DEFAULT_USER_FILE,
    local_dir: UserFileArgument = DEFAULT_LOCAL_DIR,
) -> dict[str, Settings]:
    """Every event's settings as the loader reads them from the places ``load_catalogue``
    would (the same arguments, the same errors), for what needs the settings as written and
    no catalogue: no instance is built and nothing is processed."""
    with ModOrvikEventsLoader.reading(settings_dir, user_file, local_dir):
        settings = ModOrvikEventsLoader.load_event_settings()
    return cast("dict[str, Settings]", dict(settings.items()))


def catalogue_from_settings(settings: Mapping[str, Mapping[str, Any]]) -> LoadedCatalogue:
    """A catalogue built from settings in memory, as the loader would return them ("enabled"
    as "1" or "0"); they are copied first, so the caller's mappings stay as they are."""
    fresh = copy.deepcopy({event: dict(values) for event, values in settings.items()})
    with ModOrvikEventsLoader.answering(fresh, keep_copy=True) as request:
        instance = _construct(request)
    return _loaded(instance, request)


def publish(catalogue: LoadedCatalogue) -> None:
    """Makes the catalogue's instance the one ``ModOrvikEvents()`` returns."""
    replace_instance(ModOrvikEvents, catalogue.events)
