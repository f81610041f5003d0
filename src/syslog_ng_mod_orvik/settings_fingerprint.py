"""What a load would read, told without reading it: the locations, and every settings file's and
the user file's name, owner, mode, size, modification time and content hash.

Two equal fingerprints mean a second load would read what the first read, so the daemon may keep
what that load gave (a catalogue or a refusal) instead of parsing the same files again.  Hashing is
cheap next to parsing TOML; the hash catches a file rewritten within the clock's resolution.
"""

from __future__ import annotations

import hashlib
import os
import stat
from pathlib import Path
from typing import Any

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    FROM_ENVIRONMENT,
    LOCAL_DIR_VARIABLE,
    SETTINGS_DIR_VARIABLE,
    USER_FILE_VARIABLE,
    ModOrvikEventsLoader,
    UserFileArgument,
)

__all__ = ["settings_fingerprint"]

# The variables that name the places, and so also decide whether a missing place is an error.
_VARIABLES = (SETTINGS_DIR_VARIABLE, USER_FILE_VARIABLE, LOCAL_DIR_VARIABLE)
_CHUNK = 1 << 20


def _owner(status: os.stat_result) -> tuple[int, ...]:
    """What the loader judges a file or directory by, besides its content."""
    return status.st_dev, status.st_ino, status.st_mode, status.st_uid, status.st_gid


def _status(status: os.stat_result) -> tuple[int, ...]:
    return *_owner(status), status.st_size, status.st_mtime_ns


def _file(name: str | Path, dir_fd: int | None = None) -> tuple[Any, ...]:
    """The file's status and hash, or the error that opening it gives (the load would meet it too)."""
    try:
        linked = os.lstat(name, dir_fd=dir_fd)
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY, dir_fd=dir_fd)
    except OSError as error:
        return ("error", error.errno)
    try:
        status = os.fstat(fd)
        digest = hashlib.sha256()
        if stat.S_ISREG(status.st_mode):
            while chunk := os.read(fd, _CHUNK):
                digest.update(chunk)
        return _status(linked), _status(status), digest.hexdigest()
    except OSError as error:
        return ("error", error.errno)
    finally:
        os.close(fd)


def _directory(directory: Path | None) -> tuple[Any, ...] | None:
    if directory is None:
        return None
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as error:
        return ("error", error.errno)
    try:
        with os.scandir(fd) as entries:
            names = sorted(entry.name for entry in entries if entry.name.endswith(".toml"))
        # The entries' names, not the directory's time: other files come and go there.
        return (_owner(os.fstat(fd)), *((name, _file(name, fd)) for name in names))
    except OSError as error:
        return ("error", error.errno)
    finally:
        os.close(fd)


def settings_fingerprint(
    settings_dir: str | os.PathLike[str] | None = None,
    user_file: UserFileArgument = FROM_ENVIRONMENT,
    local_dir: UserFileArgument = FROM_ENVIRONMENT,
) -> tuple[Any, ...]:
    """A value equal to another one only when a load with these arguments would read the same."""
    locations = ModOrvikEventsLoader.locations(settings_dir, user_file, local_dir)
    return (
        locations,
        tuple(os.environ.get(name) for name in _VARIABLES),
        _directory(locations.settings_dir),
        _directory(locations.local_dir),
        None if locations.user_file is None else _file(locations.user_file),
    )
