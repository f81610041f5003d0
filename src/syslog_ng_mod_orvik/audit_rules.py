"""The audit rules that the enabled events need, as a file for /etc/audit/rules.d/.

auditd gives a record the key of the first exit rule that matches it, so the rules are put in an
order where a rule comes before the broader rules of other events that would take its records:
a watch on a path under another rule's dir=, or the same calls over a narrower filter.  Rules of
two events that share records but neither covers the other cannot be ordered that way; ``overlaps``
names them.  ``normalise`` brings a rule into the form ``auditctl -l`` lists, so the rules in force
can be compared with the ones the events need (``diff_rules``).

On a 64-bit host a program can make the same calls through the 32-bit interface, which an
``arch=b64`` rule does not see: each such rule of an event is followed by its twin for
``arch=b32``, naming the 32-bit calls that do the same (``compat_rule``).
"""

from __future__ import annotations

import heapq
import os
import shlex
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Final, Protocol

__all__ = [
    "HEADER", "HOST", "Rule", "RuleError", "Overlap", "CompatCalls", "audit_rules_text", "compat_rule",
    "enabled_rules", "needed_rules", "with_compat_rules", "ordered_rules", "overlaps", "normalise", "parse_rule",
    "diff_rules", "misordered", "read_rules", "entry_problem", "meeting_candidates",
]

HEADER = """\
# Audit rules that the orvik event catalogue's enabled events need.
# Written by `orvik-events audit-rules`; install as /etc/audit/rules.d/orvik.rules
# and load with `augenrules --load`.
"""


class RuleError(ValueError):
    """A rule this module cannot read."""


# The kernel's permission classes (include/asm-generic/audit_*.h) for the calls rules name: a
# perm= filter keeps a call only when one of its classes is asked for.  An open is read (r),
# write (w) or both (b, O_RDWR) by its flags, and both is kept by perm=r and by perm=w.
_OPENS = {"open", "openat", "openat2", "open_by_handle_at"}
_CLASSES: dict[str, frozenset[str]] = {
    **{name: frozenset("rwb") for name in _OPENS},
    "creat": frozenset("w"),
    **{name: frozenset("w") for name in (
        "rename", "renameat", "renameat2", "mkdir", "mkdirat", "rmdir", "link", "linkat", "unlink",
        "unlinkat", "symlink", "symlinkat", "mknod", "mknodat", "truncate", "ftruncate", "acct", "swapon")},
    **{name: frozenset("a") for name in (
        "chmod", "fchmod", "fchmodat", "chown", "fchown", "lchown", "fchownat", "utime", "utimes",
        "futimesat", "utimensat")},
    **{name: frozenset("wa") for name in (
        "setxattr", "lsetxattr", "fsetxattr", "removexattr", "lremovexattr", "fremovexattr")},
    **{name: frozenset("r") for name in (
        "readlink", "readlinkat", "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr",
        "flistxattr", "quotactl")},
    "execve": frozenset("x"),
    "execveat": frozenset("x"),
}
_PERM_ORDER = "rwxa"
# Fields whose value "unset", -1 and 4294967295 all mean the unset id; auditctl -l prints -1.
_ID_FIELDS = {"auid", "loginuid", "uid", "euid", "suid", "fsuid", "obj_uid", "gid", "egid", "sgid", "fsgid",
              "obj_gid"}
_OPERATORS = ("!=", ">=", "<=", "&=", "=", ">", "<", "&")

Syscalls = frozenset[str] | None  # None: every call
SyscallNumber = Callable[[str], int | None]

NATIVE_ARCH: Final = "b64"
COMPAT_ARCH: Final = "b32"


class CompatCalls(Protocol):
    """What the rules need of a 64-bit host's 32-bit interface."""

    def calls_like(self, native_name: str) -> list[str]:
        """The 32-bit calls that do what a 64-bit call does, as auditctl names them."""
        ...

    def number(self, name: str) -> int | None:
        """The number of a 32-bit call."""
        ...


class _Host:
    def __repr__(self) -> str:
        return "HOST"


# The 32-bit interface of the machine the package was built for (none off x86_64).
HOST: Final = _Host()


def _host_calls(compat: CompatCalls | None | _Host) -> CompatCalls | None:
    if not isinstance(compat, _Host):
        return compat
    from syslog_ng_mod_orvik.compat_syscalls import host_interface

    return host_interface()


@dataclass(frozen=True)
class Rule:
    """One rule in the form auditctl -l lists it: the fields in the order given, the key last."""

    action: str  # "always,exit", "never,exit", ...
    arch: str | None
    syscalls: Syscalls
    scope: tuple[str, str] | None  # ("path", P) or ("dir", D)
    perm: frozenset[str] | None
    fields: tuple[tuple[str, str, str], ...]  # other -F: (name, operator, value)
    keys: tuple[str, ...]
    text: str = field(default="", compare=False)

    def listed(self, syscall_number: SyscallNumber | None = None, compat_number: SyscallNumber | None = None) -> str:
        """The rule as ``auditctl -l`` prints it: the calls in the order of their numbers, those of
        the 32-bit table (``compat_number``) for an arch=b32 rule."""
        parts = ["-a", self.action]
        if self.arch is not None:
            parts.append(f"-F arch={self.arch}")
        if self.syscalls is not None:
            number = (compat_number if self.arch == COMPAT_ARCH else syscall_number) or (lambda name: None)
            names = sorted(self.syscalls, key=lambda name: (number(name) is None, number(name) or 0, name))
            parts.append("-S " + ",".join(names))
        if self.scope is not None:
            parts.append(f"-F {self.scope[0]}={self.scope[1]}")
        if self.perm is not None:
            parts.append("-F perm=" + "".join(p for p in _PERM_ORDER if p in self.perm))
        parts.extend(f"-F {name}{op}{value}" for name, op, value in self.fields)
        parts.extend(f"-F key={key}" for key in self.keys)
        return " ".join(parts)

    @property
    def exit_rule(self) -> bool:
        return self.action == "always,exit"

    @cached_property
    def recorded_calls(self) -> dict[str, frozenset[str]] | None:
        """Each call the rule records with the permission classes it records it for, or None for
        every call in every class.  Worked out once: every comparison of two rules asks for it."""
        return _calls(self)


# One rule in a rules file: the option that adds it, and the options that shape it.  Every other
# auditctl option changes auditing itself and, loaded by augenrules as root, reaches beyond the
# catalogue's own rules.
_RULE_ADDERS = ("-a", "-A", "-w")
_RULE_PARTS = ("-F", "-S", "-k", "-p", "-C")
_CONTROL_EFFECTS = {
    "-D": "deletes every rule loaded, other packages' too",
    "-d": "deletes a rule",
    "-W": "deletes a watch",
    "-e": "turns auditing off or on, or locks the rules until reboot",
    "-b": "sets the kernel's backlog limit",
    "--backlog_wait_time": "sets the kernel's backlog wait time",
    "-f": "sets what the kernel does when auditing fails, up to a panic",
    "-r": "limits the records a second",
    "-R": "reads another rules file",
    "-i": "makes auditctl ignore errors in the rules that follow",
    "-c": "makes auditctl go on after errors",
    "--loginuid-immutable": "makes login ids immutable until reboot",
}


def entry_problem(text: str) -> str | None:
    """Why an event's audit-rules entry is not one rule (-a, -A or -w with its -F, -S, -k, -p and
    -C options), or None for one rule or an empty entry.  The words are split as auditctl splits
    a rules file's lines; a value (the word after an option) is not judged here."""
    words = text.split()
    adders = 0
    i = 0
    while i < len(words):
        word = words[i]
        if word in _RULE_ADDERS:
            adders += 1
        elif word not in _RULE_PARTS:
            if word in _CONTROL_EFFECTS:
                reason = f"{word} is an auditctl control option, not part of a rule (it {_CONTROL_EFFECTS[word]})"
            elif word.startswith("-"):
                reason = f"{word} is not an option of a rule"
            else:
                reason = f"{word} is no option (is a value missing its option, or are there spaces in it?)"
            return f"{reason}: an entry is one -a, -A or -w rule with its -F, -S, -k, -p and -C options, in {text!r}"
        if i + 1 >= len(words):
            return f"{word} needs a value, in {text!r}"
        i += 2
    if words and adders != 1:
        counted = "no -a, -A or -w" if adders == 0 else f"{adders} of -a, -A and -w"
        return f"the entry holds {counted}: an entry is exactly one rule, in {text!r}"
    return None


def _split_field(text: str) -> tuple[str, str, str]:
    for op in _OPERATORS:
        at = text.find(op)
        if at > 0:
            return text[:at], op, text[at + len(op):]
    raise RuleError(f"-F {text}: not a field comparison")


def _id_value(name: str, value: str) -> str:
    if name in _ID_FIELDS and value in ("unset", "4294967295", "-1"):
        return "-1"
    return value


def parse_rule(text: str, is_dir: Callable[[str], bool] = os.path.isdir) -> Rule:
    """A rule as written in a rules file or as auditctl -l lists it.

    A watch (``-w PATH -p PERM -k KEY``) becomes the exit rule auditctl lists for it: ``-F dir=``
    for a directory (``is_dir``), ``-F path=`` for anything else."""
    try:
        words = shlex.split(text)
    except ValueError as exc:
        raise RuleError(f"{text}: {exc}") from exc
    action: str | None = None
    arch: str | None = None
    syscalls: set[str] | None = None
    scope: tuple[str, str] | None = None
    perm: frozenset[str] | None = None
    fields: list[tuple[str, str, str]] = []
    keys: list[str] = []
    i = 0

    def value() -> str:
        nonlocal i
        if i + 1 >= len(words):
            raise RuleError(f"{text}: {words[i]} needs a value")
        i += 1
        return words[i]

    while i < len(words):
        word = words[i]
        if word in ("-a", "-A"):
            parts = value().split(",")
            lists = [p for p in parts if p in ("task", "exit", "user", "exclude", "filesystem", "io_uring")]
            actions = [p for p in parts if p not in lists]
            if len(parts) != 2 or len(lists) != 1:
                raise RuleError(f"{text}: -a takes action,list")
            action = f"{actions[0]},{lists[0]}"
        elif word == "-w":
            path = value().rstrip("/") or "/"
            action = "always,exit"
            scope = ("dir" if is_dir(path) else "path", path)
        elif word == "-p":
            perm = frozenset(value())
        elif word == "-k":
            keys.append(value())
        elif word == "-S":
            names = value().split(",")
            if "all" in names:
                syscalls = None
            else:
                syscalls = (syscalls or set()) | set(names)
        elif word == "-F":
            name, op, val = _split_field(value())
            if name == "arch" and op == "=":
                arch = val
            elif name in ("path", "dir") and op == "=":
                scope = (name, val.rstrip("/") or "/")
            elif name == "perm" and op == "=":
                perm = frozenset(val)
            elif name in ("key", "filterkey") and op == "=":
                keys.append(val)
            else:
                fields.append((name, op, _id_value(name, val)))
        else:
            raise RuleError(f"{text}: {word} is not a rule option this tool reads")
        i += 1
    if action is None:
        raise RuleError(f"{text}: neither -a nor -w")
    return Rule(action, arch, frozenset(syscalls) if syscalls is not None else None, scope, perm,
                tuple(fields), tuple(keys), text)


# --------------------------------------------------------------------------- what records a rule takes


def _calls(rule: Rule) -> dict[str, frozenset[str]] | None:
    """What ``Rule.recorded_calls`` holds."""
    if rule.syscalls is None:
        if rule.perm is None:
            return None
        names: Iterable[str] = _CLASSES
    else:
        names = rule.syscalls
    calls = {}
    for name in names:
        classes = _CLASSES.get(name, frozenset("-"))
        if rule.perm is not None:
            perm = rule.perm | ({"b"} if rule.perm & {"r", "w"} else set())
            classes = classes & perm
        if classes:
            calls[name] = classes
    return calls


def _calls_cover(outer: Rule, inner: Rule) -> bool:
    outer_calls, inner_calls = outer.recorded_calls, inner.recorded_calls
    if outer_calls is None:
        return True
    if inner_calls is None:
        return False
    return all(name in outer_calls and classes <= outer_calls[name] for name, classes in inner_calls.items())


def _calls_meet(a: Rule, b: Rule) -> bool:
    a_calls, b_calls = a.recorded_calls, b.recorded_calls
    if a_calls is None:
        return b_calls is None or bool(b_calls)
    if b_calls is None:
        return bool(a_calls)
    return any(name in b_calls and classes & b_calls[name] for name, classes in a_calls.items())


def _under(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def _scope_covers(outer: Rule, inner: Rule) -> bool:
    if outer.scope is None:
        return True
    if inner.scope is None:
        return False
    kind, place = outer.scope
    if kind == "path":
        return inner.scope == outer.scope
    return _under(inner.scope[1], place)


def _scopes_meet(a: Rule, b: Rule) -> bool:
    return _scope_covers(a, b) or _scope_covers(b, a)


def _fields_meet(a: Rule, b: Rule) -> bool:
    for name, op, value in a.fields:
        for other_name, other_op, other_value in b.fields:
            if name != other_name:
                continue
            if op == "=" and other_op == "=" and value != other_value:
                return False
            if {op, other_op} == {"=", "!="} and value == other_value:
                return False
    return True


def _rest_covers(outer: Rule, inner: Rule) -> bool:
    """Everything but the place: arch, calls, permission classes, other fields."""
    return ((outer.arch is None or outer.arch == inner.arch) and _calls_cover(outer, inner)
            and set(outer.fields) <= set(inner.fields))


def covers(outer: Rule, inner: Rule) -> bool:
    """Whether every record ``inner`` matches ``outer`` matches too."""
    return _scope_covers(outer, inner) and _rest_covers(outer, inner)


def meet(a: Rule, b: Rule) -> bool:
    """Whether some record could match both rules."""
    return (a.exit_rule and b.exit_rule and (a.arch is None or b.arch is None or a.arch == b.arch)
            and _calls_meet(a, b) and _scopes_meet(a, b) and _fields_meet(a, b))


def goes_first(a: Rule, b: Rule) -> bool:
    """Whether ``a`` must come before ``b`` for its records to keep its key: ``b`` takes some of
    them, and ``a`` is the narrower: covered by ``b``, or in a narrower place while asking no
    less than ``b`` asks there."""
    if not meet(a, b) or covers(a, b):
        return False
    if covers(b, a):
        return True
    return _scope_covers(b, a) and not _scope_covers(a, b) and _rest_covers(a, b)


# --------------------------------------------------------------------------- the pairs that can meet


def _folder_keys(place: str) -> set[str]:
    """The places a rule's folder or file can be written as and still hold ``place`` (as
    ``_under`` reads a folder: trailing slashes dropped), ``place`` itself included."""
    keys = {place.rstrip("/")}
    keys.update(place[:at] for at, char in enumerate(place) if char == "/")
    return keys


class _PlaceIndex:
    """Rules filed by their place, to find those whose place may hold a given rule's."""

    def __init__(self, members: Iterable[tuple[int, Rule]]) -> None:
        self.anywhere: list[int] = []
        self.at: dict[str, list[int]] = {}
        for n, rule in members:
            if rule.scope is None:
                self.anywhere.append(n)
            else:
                self.at.setdefault(rule.scope[1].rstrip("/"), []).append(n)

    def holding(self, rule: Rule) -> Iterator[int]:
        """Every filed rule whose scope may cover ``rule``'s (and some that do not)."""
        yield from self.anywhere
        if rule.scope is not None:
            for key in _folder_keys(rule.scope[1]):
                yield from self.at.get(key, ())


def _place_pairs(askers: Sequence[tuple[int, Rule]], filed: Sequence[tuple[int, Rule]],
                 pairs: set[tuple[int, int]]) -> None:
    """Adds each pair of an asker and a filed rule whose scope may cover the asker's."""
    index = _PlaceIndex(filed)
    for n, rule in askers:
        for m in index.holding(rule):
            if m != n:
                pairs.add((n, m) if n < m else (m, n))


def meeting_candidates(rules: Sequence[Rule | None]) -> list[tuple[int, int]]:
    """The pairs (n, m), n < m, of ``rules`` that ``meet`` may hold for, in order: every pair it
    holds for, and few others.

    Two rules meet only when they share a call (or one records every call) and one's place holds
    the other's, so rules are bucketed by call and, inside a bucket, each rule is paired only with
    the rules filed at its own place, at the folders above it, or at no place.  The pairwise
    predicates still decide; this only spares the pairs that cannot meet."""
    by_call: dict[str, list[tuple[int, Rule]]] = {}
    every_call: list[tuple[int, Rule]] = []
    some_call: list[tuple[int, Rule]] = []
    for n, rule in enumerate(rules):
        if rule is None or not rule.exit_rule:
            continue
        calls = rule.recorded_calls
        if calls is None:
            every_call.append((n, rule))
        elif calls:
            for name in calls:
                by_call.setdefault(name, []).append((n, rule))
        else:
            continue  # records nothing, so meets nothing
        some_call.append((n, rule))
    pairs: set[tuple[int, int]] = set()
    for members in by_call.values():
        _place_pairs(members, members, pairs)
    if every_call:
        # A rule of every call shares one with any rule that records something: both ways
        # round, since either may hold the other's place.
        _place_pairs(some_call, every_call, pairs)
        _place_pairs(every_call, some_call, pairs)
    return sorted(pairs)


# --------------------------------------------------------------------------- the rules file


def _rules_of(settings: Mapping[str, Any]) -> list[str]:
    value = settings.get("message-audit-rules")
    items = value if isinstance(value, (list, tuple)) else [value]
    return [item.strip() for item in items if isinstance(item, str) and item.strip()]


def compat_rule(text: str, compat: CompatCalls, is_dir: Callable[[str], bool] = os.path.isdir) -> str | None:
    """The twin of an arch=b64 rule with -S for the 32-bit interface: arch=b32, and each call
    replaced by the 32-bit calls that do the same; None for any other rule, and for one whose
    calls the 32-bit interface lacks.  The words are kept as written but those two."""
    try:
        rule = parse_rule(text, is_dir)
    except RuleError:
        return None
    if rule.arch != NATIVE_ARCH or rule.syscalls is None:
        return None
    words = text.split()
    twin: list[str] = []
    calls = 0
    for option, value in zip(words[::2], words[1::2]):
        if option == "-F" and value == f"arch={NATIVE_ARCH}":
            value = f"arch={COMPAT_ARCH}"
        elif option == "-S":
            names = list(dict.fromkeys(like for name in value.split(",") for like in compat.calls_like(name)))
            calls += len(names)
            # One -S stays one -S: a list stays a list, a single call becomes one -S per call.
            values = [",".join(names)] if "," in value and names else names
            twin.extend(f"-S {one}" for one in values)
            continue
        twin.append(f"{option} {value}")
    return " ".join(twin) if calls else None


def with_compat_rules(needed_by: Mapping[str, list[str]], compat: CompatCalls | None,
                      is_dir: Callable[[str], bool] = os.path.isdir) -> dict[str, list[str]]:
    """The rules, each arch=b64 one followed by its 32-bit twin (``compat_rule``), needed by the
    same events; a twin an event gives itself (the same rule, however written) is not added."""
    if compat is None:
        return dict(needed_by)
    written = {parsed for parsed in _parsed(needed_by, is_dir).values() if parsed is not None}
    out: dict[str, list[str]] = {}
    for text, events in needed_by.items():
        out.setdefault(text, []).extend(events)
        twin = compat_rule(text, compat, is_dir)
        if twin is not None and parse_rule(twin, is_dir) not in written:
            needing = out.setdefault(twin, [])
            needing.extend(e for e in events if e not in needing)
    return out


def enabled_rules(catalogue_settings: Mapping[str, Mapping[str, Any]]) -> dict[str, list[str]]:
    """Each rule of the enabled events once, in catalogue order, with the events that need it."""
    needed_by: dict[str, list[str]] = {}
    for event_id, settings in catalogue_settings.items():
        if settings.get("enabled") != "1":
            continue
        for rule in _rules_of(settings):
            events = needed_by.setdefault(rule, [])
            if event_id not in events:
                events.append(event_id)
    return needed_by


def _parsed(rules: Iterable[str], is_dir: Callable[[str], bool]) -> dict[str, Rule | None]:
    parsed: dict[str, Rule | None] = {}
    for text in rules:
        try:
            parsed[text] = parse_rule(text, is_dir)
        except RuleError:
            parsed[text] = None  # left where it is
    return parsed


def ordered_rules(rules: Sequence[str], is_dir: Callable[[str], bool] = os.path.isdir) -> list[str]:
    """The rules in catalogue order, except that a rule goes before the rules of other keys that
    would take its records (``goes_first``)."""
    parsed = _parsed(rules, is_dir)
    listed = [parsed[text] for text in rules]
    after: list[list[int]] = [[] for _ in rules]
    waiting = [0] * len(rules)  # how many rules must go before each one and have not yet

    def must_precede(first: int, second: int) -> None:
        after[first].append(second)
        waiting[second] += 1

    for n, m in meeting_candidates(listed):
        a, b = listed[n], listed[m]
        assert a is not None and b is not None
        if set(a.keys) == set(b.keys):
            continue
        if goes_first(a, b):
            must_precede(n, m)
        if goes_first(b, a):
            must_precede(m, n)
    # Kahn's algorithm, always taking the earliest rule in catalogue order that is free to go.
    free = [n for n in range(len(rules)) if not waiting[n]]
    placed: list[int] = []
    done = [False] * len(rules)
    earliest_left = 0
    while len(placed) < len(rules):
        while free and done[free[0]]:
            heapq.heappop(free)
        if free:
            n = heapq.heappop(free)
        else:
            # A cycle cannot arise from goes_first; should one, catalogue order decides.
            while done[earliest_left]:
                earliest_left += 1
            n = earliest_left
        placed.append(n)
        done[n] = True
        for m in after[n]:
            waiting[m] -= 1
            if not waiting[m] and not done[m]:
                heapq.heappush(free, m)
    return [rules[n] for n in placed]


def needed_rules(catalogue_settings: Mapping[str, Mapping[str, Any]], compat: CompatCalls | None,
                 is_dir: Callable[[str], bool] = os.path.isdir) -> dict[str, list[str]]:
    """The rules of the enabled events and their 32-bit twins, with the events that need them, in
    rules-file order: the events' rules as ``ordered_rules`` gives them, each twin after its rule
    (its order among the others mirrors its rule's), as ``ordered_rules`` keeps that."""
    written = enabled_rules(catalogue_settings)
    in_order = {rule: written[rule] for rule in ordered_rules(list(written), is_dir)}
    needed_by = with_compat_rules(in_order, compat, is_dir)
    return {rule: needed_by[rule] for rule in ordered_rules(list(needed_by), is_dir)}


def audit_rules_text(catalogue_settings: Mapping[str, Mapping[str, Any]],
                     is_dir: Callable[[str], bool] = os.path.isdir,
                     compat: CompatCalls | None | _Host = HOST) -> str:
    """Each rule once, with the 32-bit twins of ``compat`` (by default this host's), in the order
    ``ordered_rules`` gives, under a comment naming the events that need it.

    ``catalogue_settings`` maps event identifiers to settings as the loader gives them; an event
    takes part when its "enabled" value is the string "1", as in the catalogue.
    """
    needed_by = needed_rules(catalogue_settings, _host_calls(compat), is_dir)
    blocks: list[str] = []
    previous: list[str] | None = None
    for rule, events in needed_by.items():
        # Consecutive rules of the same events share one comment.
        if events != previous:
            blocks.append(f"\n# {', '.join(events)}\n")
            previous = events
        blocks.append(rule + "\n")
    return HEADER + "".join(blocks)


@dataclass(frozen=True)
class Overlap:
    """Two rules of different events and keys that share records, neither covering the other in
    a way an order could settle: whichever comes first takes the shared records."""

    first_event: str
    first_rule: str
    second_event: str
    second_rule: str


def overlaps(catalogue_settings: Mapping[str, Mapping[str, Any]],
             is_dir: Callable[[str], bool] = os.path.isdir) -> list[Overlap]:
    """The pairs of the enabled events' rules that share records in part, in rules-file order."""
    needed_by = enabled_rules(catalogue_settings)
    rules = ordered_rules(list(needed_by), is_dir)
    parsed = _parsed(rules, is_dir)
    found: list[Overlap] = []
    for n, m in meeting_candidates([parsed[text] for text in rules]):
        a_text, b_text = rules[n], rules[m]
        a, b = parsed[a_text], parsed[b_text]
        if a is None or b is None or set(a.keys) == set(b.keys) or not meet(a, b):
            continue
        if goes_first(a, b) or goes_first(b, a):
            continue
        a_events, b_events = needed_by[a_text], needed_by[b_text]
        if set(a_events) & set(b_events):
            continue
        found.append(Overlap(a_events[0], a_text, b_events[0], b_text))
    return found


# --------------------------------------------------------------------------- rules in force


def read_rules(lines: Iterable[str]) -> list[str]:
    """The rules of an ``auditctl -l`` listing or a rules file: no comments, blanks, "No rules",
    or control lines (-D, -b, -f, -e, ...)."""
    rules = []
    for line in lines:
        text = line.strip()
        if not text or text.startswith("#") or text == "No rules":
            continue
        if text.split()[0] in ("-a", "-A", "-w"):
            rules.append(text)
    return rules


def normalise(text: str, is_dir: Callable[[str], bool] = os.path.isdir,
              syscall_number: SyscallNumber | None = None, compat_number: SyscallNumber | None = None) -> str:
    """A rule as auditctl -l lists it; a rule this module cannot read, as written."""
    try:
        return parse_rule(text, is_dir).listed(syscall_number, compat_number)
    except RuleError:
        return " ".join(text.split())


def diff_rules(needed: Sequence[str], in_force: Sequence[str], is_dir: Callable[[str], bool] = os.path.isdir,
               syscall_number: SyscallNumber | None = None,
               compat_number: SyscallNumber | None = None) -> tuple[list[str], list[str]]:
    """(missing, extra): the needed rules not in force and the rules in force not needed, each
    normalised, in their own order."""
    def key(rule: str) -> str:
        return normalise(rule, is_dir, syscall_number, compat_number)

    wanted = [key(rule) for rule in needed]
    present = [key(rule) for rule in in_force]
    remaining = list(present)
    missing = []
    for rule in wanted:
        if rule in remaining:
            remaining.remove(rule)
        else:
            missing.append(rule)
    left = list(wanted)
    extra = []
    for rule in present:
        if rule in left:
            left.remove(rule)
        else:
            extra.append(rule)
    return missing, extra


def misordered(in_force: Sequence[str], is_dir: Callable[[str], bool] = os.path.isdir,
               syscall_number: SyscallNumber | None = None,
               compat_number: SyscallNumber | None = None) -> list[tuple[str, str]]:
    """Pairs (narrow, broad) of rules in force, normalised, where ``broad`` comes first and takes
    records ``narrow`` is there for (``goes_first``)."""
    parsed = [(rule, parse_rule(rule, is_dir)) for rule in in_force if _readable(rule, is_dir)]
    found = []
    for n, m in meeting_candidates([rule for _, rule in parsed]):
        (broad_text, broad), (narrow_text, narrow) = parsed[n], parsed[m]
        if set(broad.keys) != set(narrow.keys) and goes_first(narrow, broad):
            found.append((normalise(narrow_text, is_dir, syscall_number, compat_number),
                          normalise(broad_text, is_dir, syscall_number, compat_number)))
    return found


def _readable(rule: str, is_dir: Callable[[str], bool]) -> bool:
    try:
        parse_rule(rule, is_dir)
    except RuleError:
        return False
    return True
