"""The rule order, the overlaps and the misordered rules in force, found by comparing only the
rules that can meet, against comparing every pair, on rule sets where most rules overlap."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

from hypothesis import given, settings
from hypothesis import strategies as st

from syslog_ng_mod_orvik.audit_rules import (
    Overlap, Rule, RuleError, enabled_rules, goes_first, meet, meeting_candidates, misordered, normalise,
    ordered_rules, overlaps, parse_rule,
)

# Few places, calls, fields and keys, so that most pairs of rules share records.
DIRS = {"/", "/etc", "/etc/ssh", "/etc/ssh/keys", "/var/log"}
PLACES = ("/", "/etc", "/etc/", "/etc/ssh", "/etc/ssh/keys", "/etc/ssh/keys/host", "/etcx", "/etc/passwd",
          "/var/log", "/var/log/auth.log", "//etc")
CALLS = ("open", "openat", "execve", "chmod", "unlink", "mount", "rename")
FIELDS = ("auid=1000", "auid!=1000", "auid=unset", "uid=0", "euid=0", "exe=/usr/bin/sudo")
KEYS = ("k1", "k2", "k3")


def is_dir(path: str) -> bool:
    return path in DIRS


@st.composite
def rule_texts(draw: st.DrawFn) -> str:
    key = " ".join(f"-k {k}" for k in draw(st.lists(st.sampled_from(KEYS), min_size=1, max_size=2)))
    perm = draw(st.sampled_from(["", "", " -p wa", " -p r", " -p x", " -p rwxa", " -p a"]))
    if draw(st.integers(0, 4)) == 0:
        return f"-w {draw(st.sampled_from(PLACES))}{perm or ' -p wa'} {key}"
    if draw(st.integers(0, 19)) == 0:
        return draw(st.sampled_from(["-a always", "-a always,exit -F nonsense", "-a never,exit -S openat -k k1",
                                     "-a always,task -k k2", "-a always,exit -S all -k k3"]))
    parts = ["-a always,exit"]
    parts += draw(st.sampled_from([["-F arch=b64"], ["-F arch=b64"], ["-F arch=b32"], []]))
    calls = draw(st.lists(st.sampled_from(CALLS), max_size=3))
    if calls:
        parts.append(f"-S {','.join(calls)}" if draw(st.booleans()) else " ".join(f"-S {c}" for c in calls))
    scope = draw(st.sampled_from(["", "", "dir", "path"]))
    if scope:
        parts.append(f"-F {scope}={draw(st.sampled_from(PLACES))}")
    if perm:
        parts.append(f"-F perm={perm.split()[-1]}")
    parts += [f"-F {f}" for f in draw(st.lists(st.sampled_from(FIELDS), max_size=2, unique=True))]
    return " ".join(parts) + " " + key


def _read(text: str) -> Rule | None:
    try:
        return parse_rule(text, is_dir)
    except RuleError:
        return None


def pairwise_order(rules: Sequence[str]) -> list[str]:
    """Every ordered pair compared, then the earliest free rule taken each time."""
    parsed = [_read(text) for text in rules]
    before: dict[int, set[int]] = {n: set() for n in range(len(rules))}
    for n, a in enumerate(parsed):
        for m, b in enumerate(parsed):
            if n != m and a is not None and b is not None and set(a.keys) != set(b.keys) and goes_first(a, b):
                before[m].add(n)
    placed: list[int] = []
    done: set[int] = set()
    while len(placed) < len(rules):
        free = [n for n in range(len(rules)) if n not in done and before[n] <= done]
        n = free[0] if free else min(set(range(len(rules))) - done)
        placed.append(n)
        done.add(n)
    return [rules[n] for n in placed]


def pairwise_overlaps(catalogue: dict[str, dict[str, Any]]) -> list[Overlap]:
    needed_by = enabled_rules(catalogue)
    rules = pairwise_order(list(needed_by))
    found = []
    for n, a_text in enumerate(rules):
        for b_text in rules[n + 1:]:
            a, b = _read(a_text), _read(b_text)
            if a is None or b is None or set(a.keys) == set(b.keys) or not meet(a, b):
                continue
            if goes_first(a, b) or goes_first(b, a) or set(needed_by[a_text]) & set(needed_by[b_text]):
                continue
            found.append(Overlap(needed_by[a_text][0], a_text, needed_by[b_text][0], b_text))
    return found


def pairwise_misordered(in_force: Sequence[str]) -> list[tuple[str, str]]:
    parsed = [(text, rule) for text in in_force if (rule := _read(text)) is not None]
    return [(normalise(narrow_text, is_dir), normalise(broad_text, is_dir))
            for n, (broad_text, broad) in enumerate(parsed) for narrow_text, narrow in parsed[n + 1:]
            if set(broad.keys) != set(narrow.keys) and goes_first(narrow, broad)]


rule_sets = st.lists(rule_texts(), min_size=2, max_size=24)


@settings(max_examples=300, deadline=None)
@given(rule_sets)
def test_candidates_hold_every_pair_that_meets(rules: list[str]) -> None:
    parsed = [_read(text) for text in rules]
    candidates = set(meeting_candidates(parsed))
    meeting = {(n, m) for n, a in enumerate(parsed) for m, b in enumerate(parsed)
               if n < m and a is not None and b is not None and meet(a, b)}
    assert meeting <= candidates
    assert all(n < m for n, m in candidates)


@settings(max_examples=300, deadline=None)
@given(rule_sets)
def test_order_and_misordered_rules_as_every_pair_gives_them(rules: list[str]) -> None:
    assert ordered_rules(rules, is_dir) == pairwise_order(rules)
    assert misordered(rules, is_dir) == pairwise_misordered(rules)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.lists(rule_texts(), min_size=1, max_size=3), st.sampled_from(["1", "1", "0"])),
                min_size=2, max_size=12))
def test_overlaps_as_every_pair_gives_them(events: list[tuple[list[str], str]]) -> None:
    # Events often share a rule: the pairs of one event's rules are not named.
    catalogue = {f"e{n}": {"enabled": enabled, "message-audit-rules": rules}
                 for n, (rules, enabled) in enumerate(events)}
    assert overlaps(catalogue, is_dir) == pairwise_overlaps(catalogue)


def _watches(count: int, place: Callable[[int], str]) -> list[Rule | None]:
    return [parse_rule(f"-a always,exit -F arch=b64 -S openat -F path={place(n)} -F perm=wa -k k{n}", is_dir)
            for n in range(count)]


def test_rules_at_separate_places_or_calls_are_not_paired() -> None:
    apart = _watches(200, lambda n: f"/srv/app{n}/main.conf")
    assert meeting_candidates(apart) == []
    calls_apart = [parse_rule(f"-a always,exit -S {call} -k {call}", is_dir) for call in CALLS]
    assert meeting_candidates(calls_apart) == []
    # A folder above them all, and a rule of no place, meet each of them.
    rules = [*apart, parse_rule("-a always,exit -S openat -F dir=/srv -k all-srv", is_dir),
             parse_rule("-a always,exit -S openat -k any", is_dir)]
    assert meeting_candidates(rules) == sorted([*((n, 200) for n in range(200)), *((n, 201) for n in range(201))])
