"""What the parsers of a running syslog-ng have in force, in one small JSON file.

Each parser rewrites the whole file at every start and reload, so ``orvik-events status`` and
``check`` can tell which catalogue tags the messages (``syslog-ng-ctl reload`` answers
"successful" whatever the parsers did)::

    {"pid": 812, "written": "2026-12-25T22:00:00Z",
     "parsers": [{"message-type": "audit", "group-field": ".auditd.key",
                  "catalogue": "loaded", "loaded": "2026-12-25T22:00:00Z",
                  "settings-dirs": ["/usr/share/syslog-ng-mod-orvik/event-settings"],
                  "user-file": "/etc/orvik-syslog.conf",
                  "files": [{"path": "...", "sha256": "..."}],
                  "events": 12, "last-refusal": null}]}

"catalogue" is "loaded" (read from the settings), "saved" (the last one that loaded on this
host) or "packaged" (the package's own, alone); "last-refusal" is the time and message of the
last load this parser refused, or null.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import os
import stat
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Final, Literal, cast, get_args

from syslog_ng_mod_orvik.atomic_file import replace_file
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import MAX_FILE_BYTES, one_line

__all__ = [
    "DEFAULT_STATUS_FILE",
    "STATUS_FILE_VARIABLE",
    "CatalogueKind",
    "DaemonStatus",
    "Differences",
    "FileHash",
    "ParserStatus",
    "Refusal",
    "StatusFileError",
    "daemon_running",
    "differences",
    "file_hashes",
    "now",
    "read_status",
    "status_file",
    "write_status",
]

DEFAULT_STATUS_FILE: Final = Path("/run/syslog-ng-mod-orvik/status.json")
STATUS_FILE_VARIABLE: Final = "ORVIK_STATUS_FILE"
# A status file holds a few lines per parser; anything far larger is not one.
MAX_STATUS_BYTES: Final = 4 * 1024 * 1024

CatalogueKind = Literal["loaded", "saved", "packaged"]
CATALOGUE_KINDS: Final[tuple[str, ...]] = get_args(CatalogueKind)


class StatusFileError(ValueError):
    """A status file that is missing, unreadable or not one; the message says which and why."""


def now() -> str:
    """The time in ISO 8601, UTC, to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds").replace("+00:00", "Z")


def status_file(option: str | None = None) -> Path:
    """The status file: the parser's option, else the variable's, else the default one."""
    named = option or os.environ.get(STATUS_FILE_VARIABLE)
    return Path(named) if named else DEFAULT_STATUS_FILE


@dataclass(frozen=True)
class FileHash:
    """A file the catalogue was read from, and the SHA-256 of its content (None: unreadable)."""

    path: str
    sha256: str | None


@dataclass(frozen=True)
class Refusal:
    time: str
    message: str


@dataclass(frozen=True)
class ParserStatus:
    message_type: str
    group_field: str
    catalogue: CatalogueKind
    loaded: str
    settings_dirs: tuple[str, ...]
    user_file: str | None
    files: tuple[FileHash, ...]
    events: int
    last_refusal: Refusal | None


@dataclass(frozen=True)
class DaemonStatus:
    pid: int
    written: str
    parsers: tuple[ParserStatus, ...]


# --------------------------------------------------------------------------- hashes


def _sha256(path: str) -> str | None:
    try:
        # O_NONBLOCK: a FIFO put in a file's place must not hold the daemon.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError:
        return None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or status.st_size > MAX_FILE_BYTES:
            return None
        digest = hashlib.sha256()
        while chunk := os.read(fd, 1 << 20):
            digest.update(chunk)
        return digest.hexdigest()
    except OSError:
        return None
    finally:
        os.close(fd)


def file_hashes(paths: Iterable[str | os.PathLike[str]]) -> tuple[FileHash, ...]:
    return tuple(FileHash(str(path), _sha256(os.fspath(path))) for path in paths)


# --------------------------------------------------------------------------- writing


def _document(status: DaemonStatus) -> dict[str, Any]:
    return {
        "pid": status.pid,
        "written": status.written,
        "parsers": [
            {
                "message-type": entry.message_type,
                "group-field": entry.group_field,
                "catalogue": entry.catalogue,
                "loaded": entry.loaded,
                "settings-dirs": list(entry.settings_dirs),
                "user-file": entry.user_file,
                "files": [{"path": f.path, "sha256": f.sha256} for f in entry.files],
                "events": entry.events,
                "last-refusal": None if entry.last_refusal is None
                else {"time": entry.last_refusal.time, "message": entry.last_refusal.message},
            }
            for entry in status.parsers
        ],
    }


def write_status(path: Path, status: DaemonStatus) -> None:
    """Writes the status file, making its directory (mode 0755) if it is missing."""
    path.parent.mkdir(mode=0o755, parents=True, exist_ok=True)
    text = json.dumps(_document(status), indent=1, ensure_ascii=True) + "\n"
    directory = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        replace_file(directory, path.name, text.encode("ascii"), 0o644)
    finally:
        os.close(directory)


# --------------------------------------------------------------------------- reading


def _read_bytes(path: Path) -> bytes:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as error:
        raise StatusFileError(one_line(f"cannot read the status file {path}: {error.strerror}")) from error
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise StatusFileError(one_line(f"cannot read the status file {path}: not a regular file"))
        data = os.read(fd, MAX_STATUS_BYTES + 1)
    except OSError as error:
        raise StatusFileError(one_line(f"cannot read the status file {path}: {error.strerror}")) from error
    finally:
        os.close(fd)
    if len(data) > MAX_STATUS_BYTES:
        raise StatusFileError(one_line(f"{path}: not a status file: larger than {MAX_STATUS_BYTES // 2**20} MiB"))
    return data


class _Shape(ValueError):
    pass


def _field(document: Mapping[str, Any], key: str, kind: type | tuple[type, ...]) -> Any:
    if key not in document:
        raise _Shape(f'no "{key}"')
    value = document[key]
    # bool is an int to isinstance, and no field here is a flag.
    if isinstance(value, bool) or not isinstance(value, kind):
        raise _Shape(f'"{key}" is {json.dumps(value)[:40]}')
    return value


def _strings(document: Mapping[str, Any], key: str) -> tuple[str, ...]:
    values = _field(document, key, list)
    if not all(isinstance(value, str) for value in values):
        raise _Shape(f'"{key}" holds something other than text')
    return tuple(values)


def _parser_status(entry: object) -> ParserStatus:
    if not isinstance(entry, dict):
        raise _Shape("a parser's entry is no object")
    kind = _field(entry, "catalogue", str)
    if kind not in CATALOGUE_KINDS:
        raise _Shape(f'"catalogue" is {kind!r}, not one of {", ".join(CATALOGUE_KINDS)}')
    files = []
    for item in _field(entry, "files", list):
        if not isinstance(item, dict):
            raise _Shape('an entry of "files" is no object')
        files.append(FileHash(_field(item, "path", str), _field(item, "sha256", (str, type(None)))))
    refusal = _field(entry, "last-refusal", (dict, type(None)))
    return ParserStatus(
        message_type=_field(entry, "message-type", str),
        group_field=_field(entry, "group-field", str),
        catalogue=cast(CatalogueKind, kind),
        loaded=_field(entry, "loaded", str),
        settings_dirs=_strings(entry, "settings-dirs"),
        user_file=_field(entry, "user-file", (str, type(None))),
        files=tuple(files),
        events=_field(entry, "events", int),
        last_refusal=None if refusal is None
        else Refusal(_field(refusal, "time", str), _field(refusal, "message", str)),
    )


def read_status(path: Path | None = None) -> DaemonStatus:
    """The status file's content (``path`` None: the variable's file or the default one)."""
    path = status_file() if path is None else path
    data = _read_bytes(path)
    try:
        document = json.loads(data.decode("utf-8"))
        if not isinstance(document, dict):
            raise _Shape("not a JSON object")
        parsers = tuple(_parser_status(entry) for entry in _field(document, "parsers", list))
        return DaemonStatus(_field(document, "pid", int), _field(document, "written", str), parsers)
    except (UnicodeDecodeError, json.JSONDecodeError, _Shape) as error:
        raise StatusFileError(one_line(f"{path}: not a status file: {error}")) from error


# --------------------------------------------------------------------------- against the files on disk


def daemon_running(status: DaemonStatus) -> bool:
    """Whether the process that wrote the status still runs (else nothing of it is in force)."""
    try:
        os.kill(status.pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


@dataclass(frozen=True)
class Differences:
    """Files of the catalogue in force against the files a load reads now."""

    changed: tuple[str, ...]
    new: tuple[str, ...]
    gone: tuple[str, ...]

    def __bool__(self) -> bool:
        return bool(self.changed or self.new or self.gone)


def differences(in_force: Iterable[FileHash], on_disk: Iterable[FileHash]) -> Differences:
    before = {f.path: f.sha256 for f in in_force}
    now_read = {f.path: f.sha256 for f in on_disk}
    return Differences(
        tuple(path for path, digest in now_read.items() if path in before and before[path] != digest),
        tuple(path for path in now_read if path not in before),
        tuple(path for path in before if path not in now_read),
    )
