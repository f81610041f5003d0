"""The settings as the commands see them, read through the package's loading API alone; a
failure to read them becomes one line for the user."""

from __future__ import annotations

import argparse
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

from syslog_ng_mod_orvik import loading
from syslog_ng_mod_orvik.cli.audit_values import convertor
from syslog_ng_mod_orvik.cli.base import CliError, describe
from syslog_ng_mod_orvik.loading import DEFAULT_USER_FILE, EventSettingsError, LoadedCatalogue

Settings = dict[str, Any]

# Keys the processing acts on.
FACILITY = "message-syslog-facility"
SEVERITY = "message-syslog-priority"
GROUPS = "message-group-values"
EXCLUDES = "exclude-values"
REGEXES = "filter-regular-expressions"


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


def _user_file(args: argparse.Namespace) -> Any:
    return DEFAULT_USER_FILE if args.user_config is None else args.user_config


@contextmanager
def _worded() -> Iterator[None]:
    """Bad settings as the loader words them; anything else by its type and message."""
    try:
        yield
    except EventSettingsError as exc:
        raise CliError(str(exc)) from exc
    except Exception as exc:
        raise CliError(describe(exc)) from exc


def load_catalogue(args: argparse.Namespace) -> Catalogue:
    """Builds a fresh catalogue instance from the places the settings options name, leaving
    the process-wide one alone."""
    with _worded():
        loaded = loading.load_catalogue(args.settings_dir, _user_file(args))
    processed = dict(loaded.processed)
    ids = {id(settings): event_id for event_id, settings in processed.items()}
    return Catalogue(loaded, loaded.index(), dict(loaded.settings), processed, convertor(), ids)


def read_settings(args: argparse.Namespace) -> dict[str, Settings]:
    """Every event's settings as read from the places the settings options name, without
    building a catalogue."""
    with _worded():
        return loading.read_settings(args.settings_dir, _user_file(args))
