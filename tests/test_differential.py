"""The native event catalogue against the pure-Python reference model, on generated catalogues.

Each generated catalogue is a description; it is built twice from fresh objects, once for each
implementation, and each implementation is loaded afresh beside its own stand-in siblings. Both
runs must agree on everything observable: the exception, the event-group index, the final content
and identity of every input object, the convertor calls, and every operation made on the recording
mappings, lists and strings, in order.

ORVIK_DIFF_PEER=reference compares the reference with itself, which checks the harness alone.
"""

from __future__ import annotations

import os
import re
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support.loading import CONVERTOR_NAME, StandIns, load_events
from support.recording import Entry, Log, RecordingDict, RecordingList, RecordingMapping, RecordingStr

PEER = os.environ.get("ORVIK_DIFF_PEER", "native")
IMPLEMENTATIONS = ("reference", PEER)

Node = tuple[Any, ...]

# --------------------------------------------------------------------------- stand-ins


class Text(str):
    """A str subclass that the convertor hands back, to tell stored-as-returned from str()."""


class OneInstance:
    """Singleton stand-in that keeps its instance even when the construction fails, so the
    index built before the failure can be compared."""

    def __init__(self, cls: type) -> None:
        object.__setattr__(self, "cls", cls)
        object.__setattr__(self, "instance", None)

    def __call__(self) -> Any:
        if self.instance is None:
            instance = self.cls.__new__(self.cls)
            object.__setattr__(self, "instance", instance)
            self.cls.__init__(instance)
        return self.instance

    def __getattr__(self, name: str) -> Any:
        return getattr(self.cls, name)


def make_standins(catalogue: Callable[[], Any]) -> StandIns:
    standins = StandIns(catalogue, singleton=OneInstance)
    base: Any = standins.convertor_class

    class Convertor(base):  # type: ignore[misc]
        def convert_syscall(self, name: Any) -> Any:
            result = super().convert_syscall(name)
            if name == "boom":
                raise LookupError("no syscall named boom")
            return Text(result) if name == "unlink" else result

        def convert_open_flags(self, text: Any) -> Any:
            result = super().convert_open_flags(text)
            if text == "O_BOOM":
                raise LookupError("no flag named O_BOOM")
            return Text(result) if text == "O_RDWR" else result

    convertor_module = standins.modules[CONVERTOR_NAME]
    assert convertor_module is not None
    setattr(convertor_module, "ModOrvikAuditConvertor", Convertor)
    return standins


# --------------------------------------------------------------------------- building inputs


class ItemsOnly:
    """A loader result that is no dict: ``items`` hands out the given items as they are."""

    def __init__(self, items: list[Any]) -> None:
        self._items = items

    def items(self) -> list[Any]:
        return self._items


class Builder:
    """Builds fresh objects from a description, registering each container in the log."""

    def __init__(self, log: Log) -> None:
        self.log = log
        self.containers: list[Any] = []
        self.settings: list[Any] = []

    def build(self, node: Node) -> Any:
        kind = node[0]
        if kind == "s":
            return RecordingStr(self.log, node[1]) if node[2] else node[1]
        if kind == "v":
            return node[1]
        if kind == "p":
            return re.compile(node[1])
        if kind == "t":
            return tuple(self.build(item) for item in node[1])
        if kind == "r":
            if not self.containers:  # nothing to share yet
                return self.build(("d", False, ()))
            return self.containers[node[1] % len(self.containers)]
        if kind == "rs":
            if not self.settings:  # nothing to share yet: a plain enabled event
                return self.build(("settings", False, ((("s", "enabled", False), ("s", "1", False)),)))
            return self.settings[node[1] % len(self.settings)]
        if kind == "l":
            items = [self.build(item) for item in node[2]]
            made: Any = RecordingList(self.log, items) if node[1] else self._plain(list(items))
        elif kind in ("d", "settings"):
            pairs = [(self.build(k), self.build(v)) for k, v in node[2]]
            made = self._mapping(node[1], pairs)
            if kind == "settings":
                self.settings.append(made)
        else:
            raise AssertionError(f"unknown node {node!r}")
        self.containers.append(made)
        return made

    def _mapping(self, rec: Any, pairs: list[tuple[Any, Any]]) -> Any:
        """rec: False a plain dict, True a recording dict, "m" a recording mapping (no dict)."""
        if rec == "m":
            return RecordingMapping(self.log, pairs)
        return RecordingDict(self.log, pairs) if rec else self._plain(dict(pairs))

    def _plain(self, obj: Any) -> Any:
        self.log.register(obj)
        return obj

    def catalogue(self, node: Node) -> Any:
        kind, rec, events = node
        if kind == "none":
            return None
        pairs = [(self.build(k), self.build(v)) for k, v in events]
        if kind == "items":
            made: Any = ItemsOnly([self.build(item) for item in rec])
            self.log.register(made)
            return made
        return self._mapping(rec, pairs)


# --------------------------------------------------------------------------- strategies
# Descriptions are tuples: ("s", text, recording), ("v", value), ("p", compiled pattern text),
# ("t", items), ("l", recording, items), ("d", kind, pairs), ("settings", kind, pairs) with kind False
# (dict), True (recording dict) or "m" (recording mapping that is no dict),
# ("r", n) the n-th container built so far, ("rs", n) the n-th event settings built so far.


def s(text: str, rec: bool = False) -> Node:
    return ("s", text, rec)


def v(value: Any) -> Node:
    return ("v", value)


def weighted(*options: tuple[int, st.SearchStrategy[Node]]) -> st.SearchStrategy[Node]:
    """Picks a strategy with the given odds; one_of merges repeats of one strategy object, so
    each repeat is a distinct (identity) map of it."""
    return st.one_of(*[strategy.map(same) for weight, strategy in options for _ in range(weight)])


def same(node: Node) -> Node:
    return node


def strs(texts: list[str]) -> st.SearchStrategy[Node]:
    return st.sampled_from([s(text, rec) for rec in (False, True) for text in texts])


def lists_of(elements: st.SearchStrategy[Node], max_size: int = 4, min_size: int = 0) -> st.SearchStrategy[Node]:
    return st.builds(lambda rec, items: ("l", rec, tuple(items)), st.booleans(),
                     st.lists(elements, min_size=min_size, max_size=max_size))


def pool(*nodes: Node) -> st.SearchStrategy[Node]:
    return st.sampled_from(nodes)


refs = st.builds(lambda k: ("r", k), st.integers(0, 20))
mapping_kinds = st.sampled_from([False, True, "m"])
scalars = pool(v(None), v(0), v(1), v(3), v(16), v(True), v(False), v(1.5), v(b"user"), v(b""))
anything = pool(v(None), v(0), v(3), v(True), v(1.5), v(b"x"), s(""), s("x"), s("x", True), ("t", ()),
                ("t", (s("a"), v(1))), ("l", False, ()), ("l", True, (s("a"), v(None))), ("d", False, ()),
                ("d", True, ((s("a", True), ("l", False, (s("b"),))),)), ("p", "x"))

FACILITIES = ["kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron",
              "authpriv", "ftp", "ntp", "security", "console", "solaris-cron", "local0", "local1",
              "local2", "local3", "local4", "local5", "local6", "local7"]
SEVERITIES = ["emergency", "critical", "error", "informational", "emerg", "alert", "crit", "err",
              "warning", "notice", "info", "debug"]
NAME_NOISE = ["USER", "Local7", "user ", " kern", "Warning", "warn", "", "bogus", "16", "0"]
ODD_NAMES = pool(("l", False, (s("user"),)), ("l", True, (s("err"),)), ("d", False, ((s("a"), v(1)),)),
                 ("l", False, ()), ("t", (s("user"),)), ("t", ()))

facility_values = weighted((5, strs(FACILITIES)), (2, strs(SEVERITIES + NAME_NOISE)), (1, scalars), (1, ODD_NAMES))
severity_values = weighted((5, strs(SEVERITIES)), (2, strs(FACILITIES + NAME_NOISE)), (1, scalars), (1, ODD_NAMES))

enabled_values = weighted(
    (6, st.just(s("1"))), (2, st.just(s("1", True))), (2, strs([" 1", "01", "1 ", "0", "", "true"])),
    (1, pool(v(1), v(True), v(None), ("l", False, (s("1"),)))),
)
message_types = weighted(
    (5, strs(["audit"])), (3, strs(["Audit", "syslog", "audit ", "", "auditd"])),
    (1, pool(v(None), v(7), ("t", (s("audit"),)), ("l", False, (s("audit"),)))),
)

GROUPS = ["g1", "g2", "", "G1", "audit"]
group_elements = weighted((5, strs(GROUPS)), (1, pool(v(None), v(3), ("t", (s("g1"),)))))
group_values = weighted(
    (3, strs(GROUPS)), (4, lists_of(group_elements, max_size=5)), (1, refs),
    (1, pool(("t", (s("g1"), s("g2"))), ("l", False, ()), v(None), v(0), v(5), s(""), ("d", False, ()))),
)

SYSCALLS = ["open", "openat", "execve", "unlink", "zero", "empty", "bogus", "", "Open", "boom"]
FLAGS = ["O_WRONLY", "O_WRONLY|O_CREAT", "O_RDWR", "O_RDONLY", "NONE", "", "bogus", "O_BOOM"]
syscall_elements = weighted((6, strs(SYSCALLS)), (1, pool(v(None), v(0), v(2), v(257), ("t", (s("open"),)))))
flag_elements = weighted((6, strs(FLAGS)), (1, pool(v(None), v(0), v(65))))


def field_values(elements: st.SearchStrategy[Node]) -> st.SearchStrategy[Node]:
    return weighted((3, elements), (4, lists_of(elements)), (1, st.builds(lambda e: ("t", (e,)), elements)),
                    (1, pool(v(None), ("l", False, ()))), (1, refs))


filter_fields = weighted(
    (3, st.tuples(strs([".auditd.syscall"]), field_values(syscall_elements))),
    (3, st.tuples(strs([".auditd.a2"]), field_values(flag_elements))),
    (1, st.tuples(strs([".auditd.a0", "program", ".auditd.syscall "]), anything)),
)
filter_mappings = st.builds(lambda rec, pairs: ("d", rec, tuple(pairs)), mapping_kinds,
                            st.lists(filter_fields, max_size=3))
filter_values = weighted(
    (8, filter_mappings), (1, refs),
    (1, pool(v(None), s(""), s("open"), ("l", False, ()), ("l", False, (s("x"),)), v(0))),
)

REGEXES = ["a+", "^foo$", "", "(?i)x", "[0-9]{2}", "("]
regexes = weighted((4, strs(REGEXES)), (1, pool(v(b"ab+"), v(b"("), ("p", "z+"), ("p", b"q"), v(3), v(None),
                                                 ("l", False, ()))))
regex_mappings = weighted(
    (6, st.builds(lambda rec, pairs: ("d", rec, tuple(pairs)), mapping_kinds,
                  st.lists(st.tuples(strs(["k1", "k2", "k3", ""]), regexes), max_size=3))),
    (1, pool(v(None), s(""), s("abc"), v(True), v(0), ("l", False, (s("a"),)), ("d", False, ()))),
)

VALUES: dict[str, st.SearchStrategy[Node]] = {
    "message-type": message_types,
    "message-group-values": group_values,
    "message-audit-rules": weighted((3, anything), (1, strs(["-a always,exit"]))),
    "filter-values": filter_values,
    "exclude-values": filter_values,
    "message-syslog-facility": facility_values,
    "message-syslog-priority": severity_values,
    "filter-regular-expressions": regex_mappings,
    "message-syslog-severity": anything,
}


KEY_NODES = {key: strs([key]) for key in [*VALUES, "enabled"]}
some_keys = st.lists(st.sampled_from(list(VALUES)), unique=True, max_size=len(VALUES))
few_keys = st.lists(st.sampled_from(list(VALUES)[:-1]), unique=True, max_size=3)
positions = [st.integers(0, n) for n in range(len(VALUES) + 1)]
orders = [st.permutations(range(n)) for n in range(len(VALUES) + 4)]
mostly = st.sampled_from([True] * 6 + [False])
rarely = st.sampled_from([False] * 4 + [True])
hardly_ever = st.sampled_from([True] * 19 + [False])


@st.composite
def event_settings(draw: st.DrawFn) -> Node:
    pairs = [(draw(KEY_NODES[key]), draw(VALUES[key])) for key in draw(some_keys)]
    # An event without "enabled" fails the whole load, so keep that rare.
    if draw(hardly_ever):
        pairs.insert(draw(positions[len(pairs)]), (draw(KEY_NODES["enabled"]), draw(enabled_values)))
    return ("settings", draw(mapping_kinds), tuple(pairs))


open_calls = strs(["open", "openat", "open", "openat", "execve", "unlink"])
audit_syscalls = st.tuples(strs([".auditd.syscall"]), weighted(
    (4, lists_of(weighted((3, open_calls), (1, syscall_elements)), min_size=1)),
    (1, field_values(syscall_elements))))
audit_flags = st.tuples(strs([".auditd.a2"]), weighted((4, lists_of(flag_elements)), (1, field_values(flag_elements))))
audit_enabled = weighted((9, st.just(s("1"))), (1, enabled_values))
audit_types = weighted((8, strs(["audit"])), (1, message_types))


@st.composite
def audit_event(draw: st.DrawFn) -> Node:
    """A mostly well-formed audit event, so that the conversions are reached often."""
    fields = [draw(field) for field, wanted in ((audit_syscalls, mostly), (audit_flags, mostly),
                                                (filter_fields, rarely)) if draw(wanted)]
    fields = [fields[i] for i in draw(orders[len(fields)])]
    pairs = [
        (draw(KEY_NODES["enabled"]), draw(audit_enabled)),
        (draw(KEY_NODES["message-type"]), draw(audit_types)),
        (draw(KEY_NODES["filter-values"]), ("d", draw(mapping_kinds), tuple(fields))),
    ]
    pairs += [(draw(KEY_NODES[key]), draw(VALUES[key])) for key in draw(few_keys)
              if key not in ("message-type", "filter-values")]
    pairs = [pairs[i] for i in draw(orders[len(pairs)])]
    return ("settings", draw(mapping_kinds), tuple(pairs))


events = weighted(
    (6, audit_event()), (6, event_settings()), (1, st.builds(lambda k: ("rs", k), st.integers(0, 10))),
    (1, pool(v(None), ("l", False, ()), v(1), ("d", True, ()))),
)
event_ids = strs(["e0", "e1", "e2", "e3", "e4", "e5"])
bad_items = weighted((3, st.builds(lambda a, b: ("t", (a, b)), event_ids, event_settings())),
                     (1, pool(("t", (s("e9"),)), ("t", (s("a"), s("b"), s("c"))), v(7))))


@st.composite
def catalogues(draw: st.DrawFn) -> Node:
    kind = draw(catalogue_kinds)
    if kind == "items":
        return ("items", tuple(draw(st.lists(bad_items, max_size=3))), ())
    return (kind, draw(mapping_kinds), tuple(draw(event_lists)))


catalogue_kinds = st.sampled_from(["dict"] * 18 + ["none", "items"])
event_lists = st.lists(st.tuples(event_ids, events), max_size=4)


# --------------------------------------------------------------------------- running both


@dataclass
class Outcome:
    error: tuple[type[BaseException], str] | None
    result: Any
    index: Any
    state: Any
    calls: list[Any]
    log: list[Entry]
    convertors: int
    loads: int


def error_of(exc: BaseException) -> tuple[type[BaseException], str]:
    return (type(exc), str(exc))


def observe(log: Log, standins: StandIns, roots: list[Any], instance: Any,
            error: tuple[type[BaseException], str] | None, result: Any = None) -> Outcome:
    index = None
    if instance is not None:
        attrs = vars(instance)
        index = (sorted(attrs), log.snapshot(attrs.get("_ModOrvikEvents__settings")))
    # Every input object by label, also the ones a step has replaced in their mapping.
    state = log.snapshot([roots, log.objects])
    calls = [(name, log.describe(arg)) for name, arg in standins.convertor_calls]
    return Outcome(error, log.describe(result), index, state, calls, list(log.entries),
                   len(standins.convertor_class.instances), standins.loads)


def construct(impl: str, node: Node) -> list[Outcome]:
    """The outcome of the construction and, when it succeeds, of running ``__init__`` once more
    on the instance, which loads the already processed catalogue again."""
    log = Log()
    catalogue = Builder(log).catalogue(node)
    standins = make_standins(lambda: catalogue)
    module = load_events(impl, standins)
    outcomes: list[Outcome] = []
    for again in (False, True):
        error = None
        re.purge()  # a hit in re's cache hashes a recording pattern fewer times than a miss
        with log.recording():
            try:
                if again:
                    module.ModOrvikEvents.instance.__init__()
                else:
                    module.ModOrvikEvents()
            except Exception as exc:  # the outcome to compare
                error = error_of(exc)
        instance = module.ModOrvikEvents.instance
        outcomes.append(observe(log, standins, [catalogue], instance, error))
        if error is not None:
            break
        outcomes[-1].result = groups_answers(instance)
    return outcomes


def assert_same(expected: Outcome, got: Outcome) -> None:
    """Field by field, so a divergence names what differs."""
    assert got.error == expected.error
    assert got.result == expected.result
    assert got.index == expected.index
    assert got.state == expected.state
    assert got.calls == expected.calls
    assert got.log == expected.log
    assert (got.convertors, got.loads) == (expected.convertors, expected.loads)


def groups_answers(instance: Any) -> list[Any]:
    """What get_event_groups hands out for every filed message type and for an absent one."""
    index = vars(instance)["_ModOrvikEvents__settings"]
    answers = [(type(key).__name__, str.__str__(key) if isinstance(key, str) else repr(key),
                instance.get_event_groups(key) is index[key]) for key in list(index)]
    return answers + [instance.get_event_groups(message_type="never filed") is None]


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(catalogues())
def test_construction_agrees(node: Node) -> None:
    expected = construct(IMPLEMENTATIONS[0], node)
    got = construct(IMPLEMENTATIONS[1], node)
    assert len(got) == len(expected)
    for expected_round, got_round in zip(expected, got):
        assert_same(expected_round, got_round)


@settings(max_examples=200, deadline=None)
@given(event_settings(), st.one_of(message_types, strs(["xaudity", "audi", "AUDIT"]),
                                   st.just(("d", True, ((s("audit"), v(1)),)))), st.booleans())
def test_shorter_sequence_agrees(settings_node: Node, type_node: Node, by_keyword: bool) -> None:
    outcomes = []
    for impl in IMPLEMENTATIONS:
        log = Log()
        builder = Builder(log)
        event, message_type = builder.build(settings_node), builder.build(type_node)
        standins = make_standins(dict)
        module = load_events(impl, standins)
        step = module.ModOrvikEvents._ModOrvikEvents__process_event_settings
        error, result = None, None
        re.purge()
        with log.recording():
            try:
                if by_keyword:
                    result = step(message_type=message_type, event_settings=event)
                else:
                    result = step(event, message_type)
            except Exception as exc:
                error = error_of(exc)
        outcomes.append(observe(log, standins, [event, message_type], None, error, result))
    assert_same(*outcomes)


lookup_keys = st.one_of(strs(FACILITIES + SEVERITIES + NAME_NOISE + ["LOCAL7", "informational "]),
                        scalars, ODD_NAMES)


@settings(max_examples=200, deadline=None)
@given(st.sampled_from(["syslog_facility", "syslog_severity"]), lookup_keys, st.booleans())
def test_code_lookups_agree(method: str, key_node: Node, by_keyword: bool) -> None:
    outcomes = []
    for impl in IMPLEMENTATIONS:
        log = Log()
        key = Builder(log).build(key_node)
        standins = make_standins(dict)
        lookup = getattr(load_events(impl, standins).ModOrvikEvents(), method)
        error, result = None, None
        with log.recording():
            try:
                result = lookup(key=key) if by_keyword else lookup(key)
            except Exception as exc:
                error = error_of(exc)
        outcomes.append(observe(log, standins, [key], None, error, result))
    assert_same(*outcomes)


# --------------------------------------------------------------------------- anchors
# The reference is the oracle above, so it is pinned to known results here.

AUDIT_EVENT = {
    "enabled": "1", "message-type": "audit", "message-group-values": "files",
    "message-syslog-facility": "authpriv", "message-syslog-priority": "warning",
    "filter-values": {".auditd.syscall": "openat", ".auditd.a2": ["", "O_WRONLY|O_CREAT", "NONE", "O_RDWR"]},
}


@pytest.mark.parametrize(
    ("event", "expected"),
    [
        pytest.param(AUDIT_EVENT, {
            "enabled": "1", "message-type": "audit", "message-group-values": ["files"],
            "message-syslog-facility": 10, "message-syslog-priority": 4,
            "filter-values": {".auditd.syscall": ["257"], ".auditd.a2": ["65", "2"]}}, id="audit-road"),
        pytest.param({"enabled": "1", "message-type": "audit",
                      "filter-values": {".auditd.syscall": ["execve"], ".auditd.a2": "O_WRONLY"}},
                     {"enabled": "1", "message-type": "audit",
                      "filter-values": {".auditd.syscall": [59], ".auditd.a2": ["O_WRONLY"]}},
                     id="flags-kept-without-open"),
        pytest.param({"enabled": "1", "message-type": "Audit", "message-syslog-facility": "kern",
                      "message-syslog-priority": "Warning", "filter-values": {".auditd.syscall": "open"}},
                     {"enabled": "1", "message-type": "Audit", "message-syslog-facility": 0,
                      "message-syslog-priority": None, "filter-values": {".auditd.syscall": ["open"]}},
                     id="not-audit-case-sensitive"),
        pytest.param({"enabled": "1", "message-group-values": ("a", "b"), "message-audit-rules": {"r": 1},
                      "exclude-values": {"x": "", "y": None}, "message-syslog-facility": 0},
                     {"enabled": "1", "message-group-values": [("a", "b")], "message-audit-rules": [{"r": 1}],
                      "exclude-values": {"x": [""], "y": [None]}, "message-syslog-facility": 0},
                     id="wrapping-and-false-values"),
    ],
)
def test_reference_processes_events(event: dict[str, Any], expected: dict[str, Any]) -> None:
    import copy

    event = copy.deepcopy(event)
    module = load_events("reference", StandIns(lambda: {"only": event}))
    module.ModOrvikEvents()
    assert event == expected


def test_reference_index_order_and_failures() -> None:
    first = {"enabled": "1", "message-group-values": ["b", "a", "b", 3]}
    second = {"enabled": "1", "message-type": "t", "message-group-values": []}
    skipped = {"enabled": " 1", "message-syslog-facility": "user"}
    module = load_events("reference", StandIns(lambda: {"1": first, "2": second, "3": skipped}))
    events = module.ModOrvikEvents()
    index = vars(events)["_ModOrvikEvents__settings"]
    assert list(index) == ["", "t"] and list(index[""]) == ["b", "a"]
    assert [len(index[""]["b"]), index["t"], skipped["message-syslog-facility"]] == [2, {}, "user"]
    assert events.get_event_groups("x") is None

    broken: dict[str, Any] = {"enabled": "1", "message-syslog-priority": "err", "message-syslog-facility": ["user"]}
    module = load_events("reference", StandIns(lambda: {"1": broken}))
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        module.ModOrvikEvents()
    assert broken["message-syslog-priority"] == 3 and broken["message-syslog-facility"] == ["user"]

    regexes: dict[str, Any] = {"enabled": "1", "filter-regular-expressions": {"a": "x+", "b": "(", "c": "y"}}
    module = load_events("reference", StandIns(lambda: {"1": regexes}))
    with pytest.raises(re.error):
        module.ModOrvikEvents()
    assert [type(p).__name__ for p in regexes["filter-regular-expressions"].values()] == ["Pattern", "str", "str"]


# --------------------------------------------------------------------------- the class frame


def describe_member(value: Any) -> Any:
    if isinstance(value, staticmethod):
        return ("staticmethod", describe_member(value.__func__))
    if callable(value) and hasattr(value, "__qualname__") and not isinstance(value, type):
        annotations = {k: a.__name__ if isinstance(a, type) else ("str", a)
                       for k, a in value.__annotations__.items()}
        return (type(value).__name__, value.__name__, value.__qualname__, value.__module__,
                list(annotations.items()), value.__doc__)
    if isinstance(value, dict):
        return list(value.items())
    return (type(value).__name__, str(value) if isinstance(value, (str, int, os.PathLike)) else None)


def frame(module: Any) -> Any:
    cls = module.ModOrvikEvents.cls
    members = [(name, describe_member(value)) for name, value in vars(cls).items()
               if name not in ("__dict__", "__weakref__")]
    return (type(cls).__name__, cls.__name__, cls.__qualname__, cls.__module__, cls.__doc__,
            [base.__name__ for base in cls.__bases__], members)


def test_class_frames_agree() -> None:
    expected, got = (frame(load_events(impl, make_standins(dict))) for impl in IMPLEMENTATIONS)
    assert got == expected


STEPS = "_ModOrvikEvents__"
CALLS: list[tuple[str, str, tuple[Any, ...], dict[str, Any]]] = [
    ("instance", "syslog_facility", (), {}),
    ("instance", "syslog_facility", ("user", "kern"), {}),
    ("instance", "syslog_severity", (), {"name": "err"}),
    ("instance", "syslog_severity", ("err",), {"key": "err"}),
    ("instance", "get_event_groups", (), {}),
    ("instance", "get_event_groups", ("a",), {"message_type": "b"}),
    ("instance", "get_event_groups", (), {"message_type": "a", "extra": 1}),
    ("instance", "__init__", (1,), {}),
    ("instance", STEPS + "setup", (1,), {}),
    ("instance", STEPS + "load_settings", (), {"self": 1}),
    ("class", "__init__", (), {}),
    ("class", STEPS + "process_settings", (), {}),
    ("class", STEPS + "process_settings", (), {"event_settings": {}}),
    ("class", STEPS + "ensure_value_list", ({}, {}), {}),
    ("class", STEPS + "process_facility", (), {"settings": {}}),
    ("class", STEPS + "process_regular_expressions", (), {"settings": {}}),
    ("class", STEPS + "process_audit_a2", (), {"filter_values": {}}),
    ("class", STEPS + "process_audit_syscall", ({}, 1), {}),
    ("class", STEPS + "process_event_settings", ({},), {}),
    ("class", STEPS + "process_event_settings", ({}, "audit", 1), {}),
    ("class", STEPS + "process_event_settings", ({},), {"event_settings": {}}),
    ("class", STEPS + "process_event_settings", ({},), {"message_type": "x", "kind": 1}),
]


@pytest.mark.parametrize(("owner", "name", "args", "kwargs"), CALLS)
def test_argument_errors_agree(owner: str, name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    errors = []
    for impl in IMPLEMENTATIONS:
        events = load_events(impl, make_standins(dict)).ModOrvikEvents
        target = getattr(events() if owner == "instance" else events.cls, name)
        with pytest.raises(TypeError) as caught:
            target(*args, **kwargs)
        errors.append(str(caught.value))
    assert errors[1] == errors[0]
