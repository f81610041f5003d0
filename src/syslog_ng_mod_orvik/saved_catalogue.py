"""The last catalogue that loaded on this host, kept so that a broken settings file at start
leaves the daemon tagging with it rather than not logging at all.

The parser saves, after a load that changed them, every event's settings as the loader read
them and where they came from, in ``saved-catalogue.json`` of the state directory::

    {"format": 1, "saved": "2026-12-25T22:00:00Z",
     "settings-dirs": ["/usr/share/syslog-ng-mod-orvik/event-settings", "/etc/..."],
     "user-file": "/etc/orvik-syslog.conf",
     "files": [{"path": "...", "sha256": "..."}],
     "settings": {"etc-write": {"event-id": "etc-write", "enabled": "1", ...}, ...}}

What is saved decides what the daemon tags, so it is read by the rules of settings files: the
directory and the file owned by root (or the loading user), writable by nobody else, the file
regular and of bounded size.  The catalogue is built from the settings by ``loading``.
"""

from __future__ import annotations

import errno
import json
import os
import re
import stat
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Final, NoReturn

from syslog_ng_mod_orvik.atomic_file import replace_file
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    MAX_FILE_BYTES,
    EventSettingsError,
    check_ownership,
)
from syslog_ng_mod_orvik.status import FileHash, now

__all__ = [
    "DEFAULT_STATE_DIR",
    "SAVED_FILE_NAME",
    "STATE_DIR_VARIABLE",
    "SavedCatalogue",
    "SettingsText",
    "read_saved",
    "save",
    "settings_text",
    "state_dir",
]

DEFAULT_STATE_DIR: Final = Path("/var/lib/syslog-ng-mod-orvik")
STATE_DIR_VARIABLE: Final = "ORVIK_STATE_DIR"
SAVED_FILE_NAME: Final = "saved-catalogue.json"
FORMAT: Final = 1

_DIRECTORY = "state directory"
_FILE = "saved catalogue"


def state_dir(option: str | None = None) -> Path:
    """The state directory: the parser's option, else the variable's, else the default one."""
    named = option or os.environ.get(STATE_DIR_VARIABLE)
    return Path(named) if named else DEFAULT_STATE_DIR


@dataclass(frozen=True)
class SavedCatalogue:
    """Every event's settings as read when it was saved, and where they were read from."""

    path: Path
    saved: str
    settings: dict[str, dict[str, Any]]
    settings_dirs: tuple[str, ...]
    user_file: str | None
    files: tuple[FileHash, ...]


# --------------------------------------------------------------------------- trust


def _checked(path: Path, status: os.stat_result, what: str) -> None:
    """The settings files' rules, and one more: what the group may change is refused too, since
    nobody but root has any business writing here."""
    check_ownership(path, status, what, [])
    mode = stat.S_IMODE(status.st_mode)
    if mode & stat.S_IWGRP:
        raise EventSettingsError(f"the {what} is writable by its group (gid {status.st_gid}, mode {mode:04o}): "
                                 "only its owner may write it", path)


def _open_directory(directory: Path) -> int | None:
    """The state directory, open and checked; None if it does not exist."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise EventSettingsError(f"cannot read the {_DIRECTORY}: {error.strerror}", directory) from error
    try:
        _checked(directory, os.fstat(fd), _DIRECTORY)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _read_file(directory_fd: int, path: Path) -> bytes | None:
    """The saved file's bytes, opened relative to the checked directory; None if there is none."""
    try:
        # O_NOFOLLOW: a link put here could point anywhere; O_NONBLOCK: a FIFO must not wait.
        fd = os.open(path.name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY,
                     dir_fd=directory_fd)
    except FileNotFoundError:
        return None
    except OSError as error:
        reason = "it is a symbolic link" if error.errno == errno.ELOOP else error.strerror
        raise EventSettingsError(f"cannot read the {_FILE}: {reason}", path) from error
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise EventSettingsError(f"cannot read the {_FILE}: not a regular file", path)
        _checked(path, status, _FILE)
        data = os.read(fd, MAX_FILE_BYTES + 1)
    except OSError as error:
        raise EventSettingsError(f"cannot read the {_FILE}: {error.strerror}", path) from error
    finally:
        os.close(fd)
    if len(data) > MAX_FILE_BYTES:
        raise EventSettingsError(f"the {_FILE} is larger than {MAX_FILE_BYTES // 2**20} MiB", path)
    return data


# --------------------------------------------------------------------------- the document


class _Corrupt(ValueError):
    pass


def _need(document: Mapping[str, Any], key: str, kind: type | tuple[type, ...]) -> Any:
    value = document.get(key)
    if isinstance(value, bool) or not isinstance(value, kind):
        raise _Corrupt(f'"{key}" is missing or of the wrong kind')
    return value


def _parsed(path: Path, data: bytes) -> SavedCatalogue:
    try:
        document = json.loads(data.decode("utf-8"))
        if not isinstance(document, dict):
            raise _Corrupt("not a JSON object")
        if document.get("format") != FORMAT:
            raise _Corrupt(f'"format" is not {FORMAT}')
        settings = _need(document, "settings", dict)
        for event, values in settings.items():
            if not isinstance(values, dict) or values.get("event-id") != event \
                    or values.get("enabled") not in ("1", "0"):
                raise _Corrupt(f"the settings of event {event!r} are not as the loader returns them")
        dirs = _need(document, "settings-dirs", list)
        files = []
        for item in _need(document, "files", list):
            if not isinstance(item, dict):
                raise _Corrupt('an entry of "files" is no object')
            files.append(FileHash(_need(item, "path", str), _need(item, "sha256", (str, type(None)))))
        if not all(isinstance(folder, str) for folder in dirs):
            raise _Corrupt('"settings-dirs" holds something other than text')
        return SavedCatalogue(path, _need(document, "saved", str), settings, tuple(dirs),
                              _need(document, "user-file", (str, type(None))), tuple(files))
    except (UnicodeDecodeError, json.JSONDecodeError, _Corrupt) as error:
        raise EventSettingsError(f"the {_FILE} is corrupt: {error}", path) from error


@dataclass(frozen=True)
class SettingsText:
    """The settings as saved, made while they are as read: the daemon keeps this one string for
    saving rather than a copy of every event's settings.  ``error`` is why they cannot be saved."""

    text: str | None
    error: TypeError | None = None


def _saved_value(value: object) -> object:
    # The loader hands out expressions as the patterns their check compiled; saved as written.
    if isinstance(value, re.Pattern):
        return value.pattern if isinstance(value.pattern, str) else _unsavable(value)
    return _unsavable(value)


def settings_text(settings: Mapping[str, Mapping[str, Any]]) -> SettingsText:
    """The settings' saved form; a value JSON cannot hold is told when saving, not raised here."""
    try:
        return SettingsText(json.dumps({event: dict(values) for event, values in settings.items()},
                                       ensure_ascii=True, default=_saved_value))
    except TypeError as error:
        return SettingsText(None, error)


def _body(settings: Mapping[str, Mapping[str, Any]] | SettingsText, settings_dirs: Sequence[str | os.PathLike[str]],
          user_file: str | os.PathLike[str] | None, files: Sequence[FileHash]) -> str:
    """All but the format and the time of saving, which lead the saved text."""
    text = settings if isinstance(settings, SettingsText) else settings_text(settings)
    if text.text is None:
        assert text.error is not None
        raise text.error
    places = json.dumps({
        "settings-dirs": [os.fspath(folder) for folder in settings_dirs],
        "user-file": None if user_file is None else os.fspath(user_file),
        "files": [{"path": f.path, "sha256": f.sha256} for f in files],
    }, ensure_ascii=True)
    return f'{places[:-1]}, "settings": {text.text}}}'


_LEAD = re.compile(rb'\{"format": [0-9]+, "saved": "[^"]*", ')


def _without_time(saved: bytes) -> bytes | None:
    """What a saved text holds after its format and time, when written as ``save`` writes it."""
    lead = _LEAD.match(saved)
    return None if lead is None else saved[lead.end():]


def _unsavable(value: object) -> NoReturn:
    raise TypeError(f"a value of type {type(value).__name__} ({value!r:.40}) cannot be saved")


# --------------------------------------------------------------------------- the public calls


def read_saved(directory: Path) -> SavedCatalogue | None:
    """The catalogue saved in ``directory``, or None if none was saved.  One that cannot be
    trusted or read whole raises EventSettingsError, naming the file and why."""
    path = directory / SAVED_FILE_NAME
    directory_fd = _open_directory(directory)
    if directory_fd is None:
        return None
    try:
        data = _read_file(directory_fd, path)
    finally:
        os.close(directory_fd)
    return None if data is None else _parsed(path, data)


def save(directory: Path, settings: Mapping[str, Mapping[str, Any]] | SettingsText,
         settings_dirs: Sequence[str | os.PathLike[str]], user_file: str | os.PathLike[str] | None,
         files: Sequence[FileHash]) -> bool:
    """Saves the settings (or their ``settings_text``) unless the saved ones are the same; True
    when it wrote them.  The directory is made (mode 0755) if missing; one that cannot be trusted
    raises EventSettingsError, a value JSON cannot hold TypeError, a failing write OSError."""
    # The time of saving first and apart, so that the rest compares as text: a catalogue held as
    # parsed JSON twice over would cost the daemon more memory than the catalogue itself.
    body = _body(settings, settings_dirs, user_file, files)
    text = f'{{"format": {FORMAT}, "saved": {json.dumps(now())}, ' + body[1:]
    os.makedirs(directory, mode=0o755, exist_ok=True)
    directory_fd = _open_directory(directory)
    if directory_fd is None:
        raise EventSettingsError(f"cannot make the {_DIRECTORY}: it vanished", directory)
    try:
        try:
            old = _read_file(directory_fd, directory / SAVED_FILE_NAME)
        except EventSettingsError:
            old = None  # replaced by a good one
        if old is not None and _without_time(old) == body[1:].encode("ascii") + b"\n":
            return False
        replace_file(directory_fd, SAVED_FILE_NAME, text.encode("ascii") + b"\n", 0o644)
        return True
    finally:
        os.close(directory_fd)
