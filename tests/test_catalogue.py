"""The packaged default catalogue: it ships in the package, loads, and describes real events."""

from __future__ import annotations

import re
import shlex
import shutil
import subprocess
from pathlib import Path
from typing import Any

import pytest

import syslog_ng_mod_orvik
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import ModOrvikEventsLoader

FACILITIES = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron", "authpriv",
              "ftp", "ntp", "security", "console", "solaris-cron", *(f"local{n}" for n in range(8))}
SEVERITIES = {"emerg", "emergency", "alert", "crit", "critical", "err", "error", "warning", "notice", "info",
              "informational", "debug"}
# The open(2) flags as audit's interpreted output names them.
OPEN_FLAGS = {"O_RDONLY", "O_WRONLY", "O_RDWR", "O_CREAT", "O_EXCL", "O_NOCTTY", "O_TRUNC", "O_APPEND",
              "O_NONBLOCK", "O_DSYNC", "O_ASYNC", "O_DIRECT", "O_LARGEFILE", "O_DIRECTORY", "O_NOFOLLOW",
              "O_NOATIME", "O_CLOEXEC", "O_SYNC", "O_PATH", "O_TMPFILE"}
ACCESS_MODES = {"O_RDONLY", "O_WRONLY", "O_RDWR"}

EventSettings = dict[str, Any]


def as_list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else [value]


@pytest.fixture(scope="module")
def catalogue() -> dict[str, EventSettings]:
    events = ModOrvikEventsLoader.load_event_settings(
        settings_dir=ModOrvikEventsLoader.packaged_settings_dir, user_file=None)
    return {event: dict(settings) for event, settings in events.items()}


def events_of(catalogue: dict[str, EventSettings], message_type: str) -> list[EventSettings]:
    return [settings for settings in catalogue.values() if settings.get("message-type") == message_type]


def test_catalogue_ships_inside_the_installed_package() -> None:
    folder = ModOrvikEventsLoader.packaged_settings_dir
    assert folder.parent == Path(syslog_ng_mod_orvik.__file__).resolve().parent
    assert sorted(path.name for path in folder.glob("*.toml"))


def test_catalogue_has_enough_events_and_one_disabled(catalogue: dict[str, EventSettings]) -> None:
    assert len(catalogue) >= 8
    flags = [settings["enabled"] for settings in catalogue.values()]
    assert "0" in flags and flags.count("1") >= 8
    assert {settings["message-type"] for settings in catalogue.values()} == {"audit", "syslog"}


def test_facility_and_severity_names_are_syslog_names(catalogue: dict[str, EventSettings]) -> None:
    for event, settings in catalogue.items():
        assert settings["message-syslog-facility"] in FACILITIES, event
        assert settings["message-syslog-priority"] in SEVERITIES, event


def test_regular_expressions_compile(catalogue: dict[str, EventSettings]) -> None:
    for event, settings in catalogue.items():
        for expression in settings.get("filter-regular-expressions", {}).values():
            assert isinstance(re.compile(expression), re.Pattern), event


def test_audit_events_select_by_their_rule_key(catalogue: dict[str, EventSettings]) -> None:
    for settings in events_of(catalogue, "audit"):
        groups = as_list(settings["message-group-values"])
        rules = as_list(settings["message-audit-rules"])
        keys = {shlex.split(rule)[shlex.split(rule).index("-k") + 1] for rule in rules}
        assert keys == set(groups), settings["event-id"]
        assert as_list(settings["filter-values"][".auditd.key"]) == groups
        for rule in rules:
            assert re.match(r"-w /\S* -p [rwxa]+ -k \S+$|-a always,exit -F arch=b64 (-S \w+ )+", rule), rule


def test_audit_syscall_filters_match_their_rules(catalogue: dict[str, EventSettings]) -> None:
    for settings in events_of(catalogue, "audit"):
        syscalls = as_list(settings["filter-values"].get(".auditd.syscall", []))
        assert all(re.fullmatch(r"[a-z_][a-z0-9_]*", name) for name in syscalls), syscalls
        ruled = {word for rule in as_list(settings["message-audit-rules"])
                 for flag, word in zip(shlex.split(rule), shlex.split(rule)[1:]) if flag == "-S"}
        if ruled:
            assert set(syscalls) == ruled, settings["event-id"]


@pytest.mark.skipif(shutil.which("ausyscall") is None, reason="needs ausyscall from auditd")
def test_audit_syscall_names_are_x86_64_syscalls(catalogue: dict[str, EventSettings]) -> None:
    names = {name for settings in events_of(catalogue, "audit")
             for key in ("filter-values", "exclude-values")
             for name in as_list(settings.get(key, {}).get(".auditd.syscall", []))}
    assert names
    for name in sorted(names):
        found = subprocess.run(["ausyscall", "x86_64", name, "--exact"], capture_output=True, text=True)
        assert found.returncode == 0 and found.stdout.strip().isdigit(), name


def test_open_flags_are_audit_words_for_open_calls(catalogue: dict[str, EventSettings]) -> None:
    seen = 0
    for settings in events_of(catalogue, "audit"):
        values = settings["filter-values"]
        if ".auditd.a2" not in values:
            continue
        # The flags are only converted for open calls, so any other call would compare words.
        assert {"open", "openat"} & set(as_list(values[".auditd.syscall"])), settings["event-id"]
        for text in as_list(values[".auditd.a2"]):
            words = text.split("|")
            assert words[0] in ACCESS_MODES and set(words[1:]) <= OPEN_FLAGS - ACCESS_MODES, text
            seen += 1
    if not seen:
        pytest.skip("no packaged event filters on open flags")


def test_syslog_events_group_by_program_and_match_the_message(catalogue: dict[str, EventSettings]) -> None:
    for settings in events_of(catalogue, "syslog"):
        for program in as_list(settings["message-group-values"]):
            assert re.fullmatch(r"[\w.-]+", program), program
        assert "MESSAGE" in settings["filter-regular-expressions"], settings["event-id"]


def test_exclusions_name_programs_by_absolute_path(catalogue: dict[str, EventSettings]) -> None:
    excluded = [exe for settings in events_of(catalogue, "audit")
                for exe in as_list(settings.get("exclude-values", {}).get(".auditd.exe", []))]
    assert "/usr/sbin/sshd" in excluded
    assert all(exe.startswith("/") for exe in excluded)


# (event, field, a value as syslog-ng hands it over, whether the event's expression matches it)
SAMPLES = [
    ("sshd-failed-password", "MESSAGE", "Failed password for alice from 192.0.2.7 port 50122 ssh2", True),
    ("sshd-failed-password", "MESSAGE", "Failed password for invalid user admin from 2001:db8::1 port 22 ssh2", True),
    ("sshd-failed-password", "MESSAGE", "Accepted password for alice from 192.0.2.7 port 50122 ssh2", False),
    ("sshd-invalid-user", "MESSAGE", "Invalid user oracle from 198.51.100.23 port 40112", True),
    ("sshd-invalid-user", "MESSAGE", "Connection closed by invalid user oracle 198.51.100.23 port 40112", False),
    ("sshd-max-auth-tries", "MESSAGE",
     "error: maximum authentication attempts exceeded for root from 203.0.113.9 port 33044 ssh2 [preauth]", True),
    ("sudo-auth-failure", "MESSAGE",
     "pam_unix(sudo:auth): authentication failure; logname=alice uid=1000 euid=0 tty=/dev/pts/0 ruser=alice "
     "rhost=  user=alice", True),
    ("sudo-auth-failure", "MESSAGE", "pam_unix(sudo:session): session opened for user root(uid=0) by alice(uid=1000)",
     False),
    ("sudo-incorrect-password", "MESSAGE",
     "   alice : 3 incorrect password attempts ; TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/bin/id", True),
    ("sudo-not-in-sudoers", "MESSAGE",
     "bob : user NOT in sudoers ; TTY=pts/1 ; PWD=/home/bob ; USER=root ; COMMAND=/usr/bin/id", True),
    ("sudo-not-in-sudoers", "MESSAGE",
     "alice : TTY=pts/0 ; PWD=/home/alice ; USER=root ; COMMAND=/usr/bin/id", False),
    ("su-auth-failure", "MESSAGE", "pam_unix(su-l:auth): authentication failure; logname=alice uid=1000 euid=0 "
     "tty=pts/0 ruser=alice rhost=  user=root", True),
    ("kernel-oom-kill", "MESSAGE", "Out of memory: Killed process 2291 (java) total-vm:8123456kB, "
     "anon-rss:4012345kB, file-rss:0kB, shmem-rss:0kB, UID:1000 pgtables:9000kB oom_score_adj:0", True),
    ("kernel-segfault", "MESSAGE", "Web Content[4242]: segfault at 0 ip 000055f3c8e1d139 sp 00007ffd2b9c4f70 "
     "error 6 in libxul.so[7f1c0a000000+5000000]", True),
    ("kernel-io-error", "MESSAGE", "I/O error, dev sda, sector 123456 op 0x0:(READ) flags 0x0 phys_seg 1 prio class 2",
     True),
    ("kernel-io-error", "MESSAGE", "blk_update_request: I/O error, dev nvme0n1, sector 2048 op 0x1:(WRITE)", True),
    ("kernel-usb-new-device", "MESSAGE",
     "usb 1-1.2: New USB device found, idVendor=0781, idProduct=5581, bcdDevice= 1.00", True),
    ("etc-write", ".auditd.auid", "1000", True),
    ("etc-write", ".auditd.auid", "4294967295", False),
]


@pytest.mark.parametrize(("event", "field", "value", "matches"), SAMPLES)
def test_expressions_match_real_messages(
    catalogue: dict[str, EventSettings], event: str, field: str, value: str, matches: bool
) -> None:
    expression = catalogue[event]["filter-regular-expressions"][field]
    # Anchored at the start, so the expressions work for match and search alike.
    assert bool(re.match(expression, value)) is matches
