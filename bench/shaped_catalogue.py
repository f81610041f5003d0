"""Catalogues shaped like the packaged one, at any size, from a fixed seed.

Four events in five are syslog events keyed by PROGRAM, with a facility filter and a MESSAGE
expression anchored on a literal phrase; every fifth is an audit event keyed by its rule key, with
syscalls, open flags for the opens, and its audit rules: watches on files, calls under a folder
(some folders inside another event's folder), reads of one file, programs run from a folder, and
a few rules with no place that single out a login uid.  Each syslog event carries one example line
that it tags, as the packaged events do, so that ``orvik-events check`` runs them too.

``python -m bench.shaped_catalogue DIR --size N`` writes one as a settings directory.
"""

from __future__ import annotations

import argparse
import random
from pathlib import Path
from typing import Any

from bench.inputs import Catalogue, Settings, write_settings_dir

SEED = 20251225
SIZES = (100, 1_000, 10_000)
LARGE_SIZE = 50_000  # only when asked for
EVENTS_PER_GROUP = 4  # the packaged catalogue's groups hold 1 to 4 syslog events

PROGRAMS = ("sshd", "sudo", "su", "kernel", "cron", "nginx", "postfix", "dovecot", "systemd", "dbus-daemon",
            "named", "ntpd", "haproxy", "slapd", "smbd", "openvpn")
# (filter values, the facility code of the example's PRI)
FACILITIES: tuple[tuple[list[str], int], ...] = (
    (["auth", "authpriv"], 10), (["kern"], 0), (["daemon"], 3), (["mail"], 2), (["cron"], 9), (["local0"], 16),
)
SEVERITIES = ("warning", "notice", "err", "crit", "info")
WORDS = ("failed", "accepted", "session", "connection", "refused", "denied", "timeout", "reset", "invalid",
         "request", "upstream", "client", "server", "certificate", "expired", "lookup", "zone", "transfer",
         "mailbox", "quota", "exceeded", "backend", "down", "restored", "peer", "handshake", "rejected",
         "policy", "unit", "watchdog")
# (what follows the literal phrase in the expression, and a text it matches)
TAILS = (
    (r" for (invalid user )?\S+ from \S+ port \d+", " for alice from 192.0.2.10 port 40022 ssh2"),
    (r" from \S+ port \d+", " from 198.51.100.7 port 22"),
    (r": \S+ \(\d+\)", ": worker (4242)"),
    (r" user=\S+ rhost=\S*", " user=bob rhost=203.0.113.5"),
    (r" after \d+ seconds?", " after 30 seconds"),
    (r"", " on the first try"),
)

FILE_CALLS = ("openat", "rename", "renameat", "renameat2", "unlink", "unlinkat", "chmod", "fchmodat", "chown",
              "fchownat", "truncate")
LOOSE_CALLS = ("init_module", "finit_module", "delete_module", "mount", "umount2", "ptrace", "setuid", "setgid",
               "kill", "connect", "bind")
OPEN_FLAGS = ("O_WRONLY|O_CREAT|O_TRUNC", "O_WRONLY|O_CREAT", "O_RDWR", "O_WRONLY|O_APPEND", "O_RDWR|O_CREAT|O_EXCL")


def _one_or_list(values: list[Any]) -> Any:
    return values[0] if len(values) == 1 else values


class _Shaper:
    """The state one catalogue's events share: which phrases each group has, which folders exist."""

    def __init__(self, size: int, seed: int, events_per_group: int) -> None:
        self.rng = random.Random(seed * 1_000_003 + size)
        syslog_events = size - size // 5
        self.groups = max(1, -(-syslog_events // events_per_group))
        self.phrases: dict[str, set[str]] = {}
        self.apps = max(2, size // 5 // 8)
        self.app_folders: set[str] = set()

    def program(self, n: int) -> str:
        group = n % self.groups
        stem = PROGRAMS[group % len(PROGRAMS)]
        return stem if group < len(PROGRAMS) else f"{stem}-{group // len(PROGRAMS)}"

    def phrase(self, program: str) -> str:
        """Three words no other event of the group starts with; events of a group often share
        the first words, as real programs' messages do."""
        taken = self.phrases.setdefault(program, set())
        for _ in range(100):
            words = " ".join(self.rng.sample(WORDS, 3))
            if words not in taken:
                break
        else:
            words = f"{words} {len(taken)}"
        taken.add(words)
        return words[0].upper() + words[1:]

    def syslog_event(self, n: int) -> Settings:
        rng = self.rng
        program = self.program(n)
        facilities, code = rng.choice(FACILITIES)
        tail, tail_text = rng.choice(TAILS)
        phrase = self.phrase(program)
        severity = rng.choice(SEVERITIES)
        line = f"<{code * 8 + 4}>Nov 14 22:13:{n % 60:02d} web1 {program}[{1000 + n % 30000}]: {phrase}{tail_text}"
        return {
            "enabled": "1",
            "message-type": "syslog",
            "message-group-values": program,
            "message-syslog-facility": facilities[-1],
            "message-syslog-priority": severity,
            "filter-values": {"FACILITY": _one_or_list(list(facilities))},
            "filter-regular-expressions": {"MESSAGE": f"^{phrase}{tail}"},
            "examples": [line],
        }

    def audit_event(self, n: int) -> Settings:
        rng = self.rng
        key = f"watch-{n:05d}"
        app = f"app{rng.randrange(self.apps):03d}"
        kind = rng.random()
        if kind < 0.35:
            calls = rng.sample(FILE_CALLS, rng.randint(2, 5))
            # The first event of an app watches its whole folder, the later ones a part of it.
            folder = f"/srv/{app}"
            if folder in self.app_folders:
                folder = f"{folder}/part{n:05d}"
            self.app_folders.add(folder)
            rules = [f"-a always,exit -F arch=b64 {' '.join(f'-S {c}' for c in calls)} -F dir={folder} "
                     f"-F perm=wa -k {key}"]
        elif kind < 0.65:
            calls = ["openat", "rename", "chmod"]
            rules = [f"-w /etc/{app}/{name}-{n:05d}.conf -p wa -k {key}"
                     for name in rng.sample(("main", "users", "keys", "acl"), rng.randint(1, 3))]
        elif kind < 0.8:
            calls = ["openat"]
            rules = [f"-a always,exit -F arch=b64 -S openat -F path=/etc/{app}/secret-{n:05d} -F perm=r -k {key}"]
        elif kind < 0.95:
            calls = ["execve"]
            rules = [f"-a always,exit -F arch=b64 -S execve -F dir=/opt/{app}/bin-{n:05d} -k {key}"]
        else:
            calls = rng.sample(LOOSE_CALLS, rng.randint(1, 3))
            rules = [f"-a always,exit -F arch=b64 {' '.join(f'-S {c}' for c in calls)} -F auid={1000 + n} -k {key}"]
        filters: dict[str, Any] = {".auditd.key": key, ".auditd.syscall": _one_or_list(calls)}
        if "openat" in calls and rng.random() < 0.5:
            filters[".auditd.a2"] = _one_or_list(rng.sample(OPEN_FLAGS, rng.randint(1, 3)))
        if rng.random() < 0.4:
            filters[".auditd.success"] = "yes"
        return {
            "enabled": "1",
            "message-type": "audit",
            "message-group-values": key,
            "message-syslog-facility": "authpriv",
            "message-syslog-priority": rng.choice(SEVERITIES),
            "message-audit-rules": _one_or_list(rules),
            "filter-values": filters,
        }


def shaped_catalogue(size: int, seed: int = SEED, events_per_group: int = EVENTS_PER_GROUP) -> Catalogue:
    """``size`` events as the loader returns them, ids "shaped-00000" on; the same arguments give
    the same catalogue."""
    shaper = _Shaper(size, seed, events_per_group)
    return {f"shaped-{n:05d}": shaper.audit_event(n) if n % 5 == 4 else shaper.syslog_event(n)
            for n in range(size)}


def write_shaped_dir(folder: Path, size: int, seed: int = SEED, events_per_group: int = EVENTS_PER_GROUP) -> Path:
    """The catalogue written out as a settings directory of 50 events a file."""
    write_settings_dir(shaped_catalogue(size, seed, events_per_group), folder)
    return folder


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.shaped_catalogue", description=__doc__)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--size", type=int, default=1_000)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--events-per-group", type=int, default=EVENTS_PER_GROUP)
    args = parser.parse_args(argv)
    write_shaped_dir(args.folder, args.size, args.seed, args.events_per_group)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
