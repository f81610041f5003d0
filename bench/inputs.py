"""The benchmark's inputs: synthetic catalogues from a fixed seed, settings files, the packaged catalogue.

A catalogue here is what the loader returns: a dict from event id to that event's settings dict.
"""

from __future__ import annotations

import contextlib
import json
import random
import sys
import tomllib
from pathlib import Path
from typing import Any

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import LoadRequest, ModOrvikEventsLoader

Settings = dict[str, Any]
Catalogue = dict[str, Settings]

SEED = 20240611
SIZES = (100, 1_000, 10_000)

SYSCALLS = (
    "openat", "open", "execve", "unlink", "unlinkat", "renameat", "rename", "chmod", "fchmodat",
    "chown", "fchownat", "connect", "bind", "mount", "umount2", "setuid", "setgid", "ptrace",
    "init_module", "delete_module", "truncate", "ftruncate", "kill", "creat",
)
OPEN_FLAGS = (
    "O_WRONLY|O_CREAT|O_TRUNC", "O_WRONLY|O_CREAT", "O_RDWR", "O_WRONLY", "O_RDWR|O_CREAT",
    "O_WRONLY|O_APPEND", "O_RDWR|O_CREAT|O_EXCL", "O_WRONLY|O_TRUNC",
)
FACILITIES = ("auth", "authpriv", "daemon", "kern", "user", "syslog", "cron", "local0", "local4", "local7")
SEVERITIES = ("warning", "notice", "info", "err", "crit", "alert", "informational", "error", "debug")
MESSAGE_TYPES = ("sshd", "sudo", "kernel", "cron", "systemd", "nginx", "postfix", "pam", "firewall", "dbus")
GROUPS = tuple(f"group-{n:02d}" for n in range(40))
FIELDS = ("program", "host", ".auditd.key", ".auditd.uid", ".auditd.exe", "user", "facility", "tty")
REGEX_POOL = (
    r"^Accepted (password|publickey) for (\S+) from (\S+) port (\d+)",
    r"Failed password for (invalid user )?(\S+) from (\S+)",
    r"session (opened|closed) for user (\w+)",
    r"^pam_unix\((\w+):(\w+)\): authentication failure",
    r"COMMAND=(?P<command>.+)$",
    r"TTY=(?P<tty>\S+) ; PWD=(?P<pwd>\S+) ; USER=(?P<user>\S+)",
    r"\bsegfault at [0-9a-f]+ ip [0-9a-f]+ sp [0-9a-f]+\b",
    r"Out of memory: Killed process (\d+) \((\S+)\)",
    r"^(?:IN|OUT)=(\S*) .*SRC=(\d{1,3}(?:\.\d{1,3}){3}) DST=(\d{1,3}(?:\.\d{1,3}){3})",
    r"PROTO=(TCP|UDP|ICMP)",
    r"DPT=(22|23|3389|5900)\b",
    r"^\(\w+\) CMD \((.+)\)$",
    r"Started (.+)\.$",
    r"(?i)unit (\S+) entered failed state",
    r"status=(\d+)/(\w+)",
    r"\"(GET|POST|PUT|DELETE) (\S+) HTTP/1\.[01]\" (\d{3})",
    r"client: (\d{1,3}(?:\.\d{1,3}){3}), server: (\S+)",
    r"upstream timed out \(110: Connection timed out\)",
    r"status=bounced \((.+)\)",
    r"from=<([^>]*)>, size=(\d+)",
    r"NOQUEUE: reject: RCPT from (\S+)\[([0-9.]+)\]",
    r"exe=\"(/usr/bin/\w+)\"",
    r"key=\"([a-z_-]+)\"",
    r"name=\"(/etc/(?:passwd|shadow|sudoers)[^\"]*)\"",
    r"success=(yes|no) exit=(-?\d+)",
    r"auid=(\d+) uid=(\d+) gid=(\d+)",
    r"comm=\"([^\"]{1,16})\"",
    r"(?s)type=SYSCALL.*syscall=(\d+)",
    r"nametype=(CREATE|DELETE|NORMAL)",
    r"^.*\b(root|admin)\b.*$",
    r"[Pp]ermission denied",
    r"\b(?:[0-9a-f]{2}:){5}[0-9a-f]{2}\b",
    r"dbus-daemon\[(\d+)\]: \[system\] (Activating|Successfully activated)",
    r"Invalid user (\S+) from (\S+)",
    r"Connection closed by (authenticating user )?(\S+)",
    r"pid=(\d+) uid=(\d+) result=(success|failed)",
)


def _one_or_list(rng: random.Random, values: list[Any]) -> Any:
    """Settings files write a single value bare about half the time."""
    return values[0] if len(values) == 1 and rng.random() < 0.5 else values


def _audit_event(rng: random.Random, index: int) -> Settings:
    syscalls = rng.sample(SYSCALLS, rng.randint(1, 4))
    if rng.random() < 0.5 and "openat" not in syscalls and "open" not in syscalls:
        syscalls[0] = rng.choice(("openat", "open"))
    filters: dict[str, Any] = {".auditd.syscall": _one_or_list(rng, syscalls)}
    if "openat" in syscalls or "open" in syscalls:
        filters[".auditd.a2"] = _one_or_list(rng, rng.sample(OPEN_FLAGS, rng.randint(1, 3)))
    if rng.random() < 0.6:
        filters[".auditd.key"] = f"watch-{index % 97}"
    if rng.random() < 0.3:
        filters[".auditd.success"] = rng.choice(("yes", "no"))
    calls = " ".join(f"-S {name}" for name in syscalls)
    rules = [f"-a always,exit -F arch=b64 {calls} -k watch-{index % 97}"]
    if rng.random() < 0.3:
        rules.append(f"-w /etc/watched-{index % 13} -p wa -k watch-{index % 97}")
    return {
        "message-type": "audit",
        "filter-values": filters,
        "message-audit-rules": _one_or_list(rng, rules),
    }


def _plain_event(rng: random.Random) -> Settings:
    settings: Settings = {"message-type": rng.choice(MESSAGE_TYPES)}
    filters = {field: _one_or_list(rng, rng.sample(("a", "b", "c", "d", "e"), rng.randint(1, 2)))
               for field in rng.sample(FIELDS, rng.randint(0, 3))}
    if filters:
        settings["filter-values"] = filters
    return settings


def make_event(rng: random.Random, index: int) -> Settings:
    settings = _audit_event(rng, index) if rng.random() < 0.4 else _plain_event(rng)
    settings["enabled"] = "0" if rng.random() < 0.1 else "1"
    settings["message-group-values"] = _one_or_list(rng, rng.sample(GROUPS, rng.randint(1, 3)))
    if rng.random() < 0.35:
        settings["exclude-values"] = {
            field: _one_or_list(rng, [f"x{rng.randint(0, 9)}"]) for field in rng.sample(FIELDS, rng.randint(1, 2))
        }
    # A few names are not in the tables (a typo, upper case): they resolve to None.
    settings["message-syslog-facility"] = rng.choice(FACILITIES) if rng.random() < 0.97 else "LOCAL7"
    settings["message-syslog-priority"] = rng.choice(SEVERITIES) if rng.random() < 0.97 else "warn"
    if rng.random() < 0.55:
        settings["filter-regular-expressions"] = {
            f"re-{n}": rng.choice(REGEX_POOL) for n in range(rng.randint(1, 3))
        }
    return settings


def synthetic_catalogue(size: int, seed: int = SEED) -> Catalogue:
    """``size`` events of the realistic mix; the same seed gives the same catalogue."""
    rng = random.Random(seed + size)
    return {f"bench-{n:05d}": _as_loaded(make_event(rng, n)) for n in range(size)}


def _as_loaded(settings: Settings) -> Settings:
    """The event as the loader hands it out: keys of the settings and of their tables interned."""
    return {sys.intern(key): ({sys.intern(k): v for k, v in value.items()} if isinstance(value, dict) else value)
            for key, value in settings.items()}


def fresh_copy(value: Any) -> Any:
    """A deep copy of dicts and lists (strings and numbers are shared): what a fresh load would return."""
    if isinstance(value, dict):
        return {key: fresh_copy(item) for key, item in value.items()}
    if isinstance(value, list):
        return [fresh_copy(item) for item in value]
    return value


# --------------------------------------------------------------------------- settings files


def _toml_key(key: str) -> str:
    return json.dumps(key)


def _toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(item) for item in value) + "]"
    raise TypeError(f"no TOML form for {value!r}")


def event_toml(event_id: str, settings: Settings, boolean_enabled: bool) -> str:
    lines = [f"[{_toml_key(event_id)}]"]
    tables: list[str] = []
    for key, value in settings.items():
        if key == "enabled" and boolean_enabled:
            value = value == "1"
        if isinstance(value, dict):
            tables.append(f"\n[{_toml_key(event_id)}.{_toml_key(key)}]")
            tables.extend(f"{_toml_key(k)} = {_toml_value(v)}" for k, v in value.items())
        else:
            lines.append(f"{_toml_key(key)} = {_toml_value(value)}")
    return "\n".join(lines + tables) + "\n"


def write_settings_dir(catalogue: Catalogue, folder: Path, per_file: int = 50) -> None:
    """Writes the catalogue as *.toml files of ``per_file`` events each, like a settings directory.
    Every third event writes "enabled" as a TOML boolean, the other accepted form."""
    folder.mkdir(parents=True, exist_ok=True)
    items = list(catalogue.items())
    for start in range(0, len(items), per_file):
        chunk = items[start:start + per_file]
        text = "\n".join(event_toml(eid, s, (start + n) % 3 == 0) for n, (eid, s) in enumerate(chunk))
        (folder / f"events-{start // per_file:04d}.toml").write_text(text, encoding="utf-8")


def read_settings_dir(folder: Path) -> Catalogue:
    """The files read back with tomllib, "enabled" booleans in their string form: the catalogue
    that was written, if the writer is right."""
    catalogue: Catalogue = {}
    for path in sorted(folder.glob("*.toml")):
        for event_id, settings in tomllib.loads(path.read_text(encoding="utf-8")).items():
            if isinstance(settings.get("enabled"), bool):
                settings["enabled"] = "1" if settings["enabled"] else "0"
            catalogue[event_id] = settings
    return catalogue


def settings_dir_env(folder: Path) -> contextlib.AbstractContextManager[LoadRequest]:
    """The loader pointed at ``folder``, with no user file and no local directory, so that the
    measuring machine's own settings change nothing."""
    return ModOrvikEventsLoader.reading(folder, None, None)


def packaged_catalogue_dir() -> Path | None:
    """The installed package's catalogue folder, if it holds any settings file."""
    try:
        import syslog_ng_mod_orvik
    except ImportError:
        return None
    for folder in syslog_ng_mod_orvik.__path__:
        candidate = Path(folder) / "catalogue"
        if candidate.is_dir() and any(candidate.rglob("*.toml")):
            return candidate
    return None
