"""Hostile settings and hostile callers: the native catalogue must end exactly as the Python model does.

Every case is described by a plain recipe that builds fresh objects, so each implementation gets its
own copy. Both runs are compared on the outcome (result or exception type and message), on the calls
made into the hostile objects, and on the state the settings are left in, failures included.
"""

from __future__ import annotations

import gc
import os
import re
import sys
from collections.abc import Callable, Iterator
from typing import Any

import pytest
import hypothesis
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support.loading import CONVERTOR_NAME, StandIns, load_events, standin_singleton

try:
    from syslog_ng_mod_orvik.common.mod_orvik_decorators import singleton as native_singleton
except ImportError:  # the decorator is not built yet
    native_singleton = None

SINGLETONS = [standin_singleton] + ([native_singleton] if native_singleton is not None else [])


class Boom(Exception):
    """What a hostile object raises; its message says which object and which operation."""


class Log:
    """The calls made into hostile objects, as text (holding no reference to the arguments)."""

    def __init__(self) -> None:
        self.calls: list[str] = []
        self.active = False

    def note(self, label: str, op: str, *args: Any) -> None:
        self.calls.append(f"{label}.{op}({', '.join(map(safe_repr, args))})")


def safe_repr(value: Any) -> str:
    label = getattr(type(value), "_label_of", None)
    if label is not None:
        return str(label(value))
    if isinstance(value, (str, int, float, bytes, type(None))) and type(value) in (str, int, float, bytes, bool, type(None)):
        return repr(value)[:80]
    return f"<{type(value).__name__}>"


# ------------------------------------------------------------------------------ hostile objects
# A plan maps an operation to (action, nth): the nth call (counting from 0) of that operation takes
# the action; the calls before it behave.


class Hooks:
    label: str
    plan: dict[str, tuple[str, int]]
    log: Log
    counts: dict[str, int]

    def _setup(self, label: str, plan: dict[str, tuple[str, int]], log: Log) -> None:
        object.__setattr__(self, "label", label)
        object.__setattr__(self, "plan", plan)
        object.__setattr__(self, "log", log)
        object.__setattr__(self, "counts", {})

    def _act(self, op: str, *args: Any) -> str:
        if not self.log.active:  # still being built
            return "ok"
        self.log.note(self.label, op, *args)
        count = self.counts.get(op, 0)
        self.counts[op] = count + 1
        action, nth = self.plan.get(op, ("ok", 0))
        if action == "ok" or count != nth:
            return "ok"
        if action == "raise":
            raise Boom(f"{self.label}.{op}")
        return action

    @staticmethod
    def _label_of(obj: Any) -> str:
        return str(object.__getattribute__(obj, "label"))


class Truthless:
    """An object that cannot be told true or false, nor printed."""

    def __bool__(self) -> bool:
        raise Boom("truthless.__bool__")

    def __repr__(self) -> str:
        return "Truthless()"

    __str__ = __bool__  # type: ignore[assignment]


WRONG: dict[str, Callable[[], Any]] = {
    "int": lambda: 7,
    "none": lambda: None,
    "text": lambda: "text",
    "list": lambda: ["a", ("b", "c")],
    "truthless": Truthless,
}


class HostileDict(Hooks, dict):  # type: ignore[type-arg]
    """A dict subclass whose methods can raise, return the wrong kind of thing, or change it mid-walk."""

    def get(self, key: Any, *default: Any) -> Any:
        action = self._act("get", key)
        if action in WRONG:
            return WRONG[action]()
        return dict.get(self, key, *default)

    def items(self) -> Any:
        action = self._act("items")
        if action in WRONG:
            return WRONG[action]()
        if action == "nonpairs":
            return iter([(k,) for k in dict.keys(self)] + [5])
        if action == "triples":
            return [(k, v, None) for k, v in dict.items(self)]
        if action == "grow":
            return self._growing()
        if action == "shrink":
            return self._shrinking()
        return dict.items(self)

    def _growing(self) -> Iterator[tuple[Any, Any]]:
        for key, value in list(dict.items(self)):
            yield key, value
            dict.__setitem__(self, f"extra-{len(self)}", "x")

    def _shrinking(self) -> Iterator[tuple[Any, Any]]:
        view = dict.items(self)
        for key, value in view:  # the view raises RuntimeError on the next step
            dict.pop(self, key, None)
            yield key, value

    def __getitem__(self, key: Any) -> Any:
        action = self._act("getitem", key)
        if action in WRONG:
            return WRONG[action]()
        return dict.__getitem__(self, key)

    def __setitem__(self, key: Any, value: Any) -> None:
        action = self._act("setitem", key, value)
        if action == "grow":
            dict.__setitem__(self, f"grown-{len(self)}", "x")
        dict.__setitem__(self, key, value)

    def __contains__(self, key: Any) -> Any:
        action = self._act("contains", key)
        if action in WRONG:
            return WRONG[action]()
        return dict.__contains__(self, key)

    def setdefault(self, key: Any, default: Any = None) -> Any:
        self._act("setdefault", key)
        return dict.setdefault(self, key, default)

    def __repr__(self) -> str:
        return f"HostileDict:{self.label}"


class HostileList(Hooks, list):  # type: ignore[type-arg]
    def __iter__(self) -> Iterator[Any]:
        action = self._act("iter")
        if action in WRONG:
            return WRONG[action]()  # type: ignore[no-any-return]
        return list.__iter__(self)

    def __contains__(self, item: Any) -> Any:
        action = self._act("contains", item)
        if action in WRONG:
            return WRONG[action]()
        return list.__contains__(self, item)

    def __repr__(self) -> str:
        return f"HostileList:{self.label}"


class HostileStr(Hooks, str):
    """A str subclass whose comparisons, hash, truth and text can misbehave."""

    def __eq__(self, other: Any) -> Any:
        action = self._act("eq")
        return WRONG[action]() if action in WRONG else str.__eq__(self, other)

    def __ne__(self, other: Any) -> Any:
        action = self._act("ne")
        return WRONG[action]() if action in WRONG else str.__ne__(self, other)

    def __hash__(self) -> int:
        self._act("hash")
        return str.__hash__(self)

    def __bool__(self) -> bool:
        action = self._act("bool")
        return True if action == "ok" else False

    def __str__(self) -> str:
        action = self._act("str")
        return WRONG[action]() if action in WRONG else str.__str__(self)  # type: ignore[no-any-return]

    def __repr__(self) -> str:
        return f"HostileStr:{self.label}"


class HostileValue(Hooks):
    """A plain object whose dunders can misbehave; its hash may collide with a known key."""

    def __init__(self, collide: str | None) -> None:
        self.collide = collide

    def __eq__(self, other: Any) -> Any:
        action = self._act("eq")
        return WRONG[action]() if action in WRONG else self is other

    def __ne__(self, other: Any) -> Any:
        return not self.__eq__(other)

    def __hash__(self) -> int:
        self._act("hash")
        return hash(self.collide) if self.collide is not None else id(self) >> 4

    def __bool__(self) -> bool:
        self._act("bool")
        return True

    def __str__(self) -> str:
        action = self._act("str")
        return WRONG[action]() if action in WRONG else f"value {self.label}"  # type: ignore[no-any-return]

    def __iter__(self) -> Iterator[Any]:
        self._act("iter")
        return iter(())

    def __repr__(self) -> str:
        return f"HostileValue:{self.label}"


# ------------------------------------------------------------------------------------ recipes
# A recipe is a nested tuple: ("leaf", v) | ("hstr", text, plan) | ("hval", collide, plan)
# | ("list", kind, [recipes]) | ("tuple", [recipes]) | ("map", kind, [(key recipe, recipe)]).


def build(recipe: Any, log: Log, counter: list[int]) -> Any:
    kind = recipe[0]
    counter[0] += 1
    label = f"o{counter[0]}"
    if kind == "leaf":
        return recipe[1]
    if kind == "hstr":
        s = HostileStr(recipe[1])
        s._setup(label, dict(recipe[2]), log)
        return s
    if kind == "hval":
        v = HostileValue(recipe[1])
        v._setup(label, dict(recipe[2]), log)
        return v
    if kind == "list":
        items = [build(r, log, counter) for r in recipe[2]]
        if recipe[1] == "plain":
            return items
        hl = HostileList(items)
        hl._setup(label, dict(recipe[3]), log)
        return hl
    if kind == "tuple":
        return tuple(build(r, log, counter) for r in recipe[1])
    if kind == "map":
        pairs = [(build(k, log, counter), build(v, log, counter)) for k, v in recipe[2]]
        if recipe[1] == "plain":
            return dict(pairs)
        hd = HostileDict()
        hd._setup(label, dict(recipe[3]), log)
        for k, v in pairs:
            dict.__setitem__(hd, k, v)
        return hd
    raise AssertionError(kind)


def snapshot(obj: Any, memo: dict[int, int], depth: int = 0) -> Any:
    """A comparable picture of an object graph that calls no hostile method and shows shared objects."""
    if depth > 60:
        return "..."
    if isinstance(obj, Hooks):
        tag: Any = ("hostile", Hooks._label_of(obj))
    else:
        tag = None
    if id(obj) in memo and isinstance(obj, (dict, list)):
        return ("same-as", memo[id(obj)])
    if isinstance(obj, (dict, list)):
        memo[id(obj)] = len(memo)
    if isinstance(obj, dict):
        return (tag or "dict", [(snapshot(k, memo, depth + 1), snapshot(v, memo, depth + 1))
                                for k, v in dict.items(obj)])
    if isinstance(obj, list):
        return (tag or "list", [snapshot(v, memo, depth + 1) for v in list.__iter__(obj)])
    if isinstance(obj, tuple):
        return ("tuple", [snapshot(v, memo, depth + 1) for v in obj])
    if isinstance(obj, re.Pattern):
        return ("pattern", snapshot(obj.pattern, memo, depth + 1), obj.flags)
    if tag is not None:
        return tag
    if isinstance(obj, (str, int, float, bytes, type(None))):
        return (type(obj).__name__, obj)
    return ("object", type(obj).__name__)


# ------------------------------------------------------------------------------------- one run


class StrangeConvertor:
    """A convertor whose answers come from a recipe per call number."""

    answers: list[Any] = []

    def __init__(self) -> None:
        self.calls = 0

    def _answer(self, name: str, arg: Any) -> Any:
        answers = type(self).answers
        self.calls += 1
        if not answers:
            return None
        kind, value = answers[(self.calls - 1) % len(answers)]
        if kind == "raise":
            raise Boom(f"convertor.{name}")
        if kind == "echo":
            return arg
        return value() if callable(value) else value

    def convert_syscall(self, name: Any) -> Any:
        return self._answer("convert_syscall", name)

    def convert_open_flags(self, text: Any) -> Any:
        return self._answer("convert_open_flags", text)


CONVERTOR_ANSWERS: list[tuple[str, Any]] = [
    ("value", "257"), ("value", 0x41), ("value", None), ("value", ""), ("value", 0), ("echo", None),
    ("raise", None), ("value", Truthless), ("value", lambda: HostileStrResult("c2")),
    ("value", lambda: 10 ** 5000), ("value", lambda: BadStr()), ("value", [1]), ("value", ("x",)),
]


class HostileStrResult(str):
    def __str__(self) -> str:
        return HostileStrResult("converted-" + str.__str__(self))


class BadStr:
    def __str__(self) -> Any:
        return 42


def run(impl: str, top: Any, answers: list[tuple[str, Any]], singleton: Any) -> tuple[Any, list[str], Any]:
    """Loads the catalogue afresh, constructs it once, and returns outcome, calls and final state."""
    log = Log()
    data = build(top, log, [0])
    log.active = True
    standins = StandIns(lambda: data, singleton=singleton)
    convertor = type("Convertor", (StrangeConvertor,), {"answers": answers})
    standins.modules[CONVERTOR_NAME].ModOrvikAuditConvertor = convertor  # type: ignore[union-attr]
    re.purge()  # the pattern cache would let the second run skip calls that the first one made
    module = load_events(impl, standins)
    memo: dict[int, int] = {}
    try:
        instance = module.ModOrvikEvents()
    except BaseException as error:  # noqa: BLE001 - every outcome is compared
        outcome: Any = ("error", type(error), str(error))
    else:
        index = snapshot(instance._ModOrvikEvents__settings, memo)
        outcome = ("ok", index)
    state = snapshot(data, memo)
    return outcome, log.calls, state


def assert_same(top: Any, answers: list[tuple[str, Any]] = [], singleton: Any = standin_singleton) -> Any:
    expected = run("reference", top, answers, singleton)
    got = run("native", top, answers, singleton)
    assert got[0] == expected[0]
    assert got[1] == expected[1]
    assert got[2] == expected[2]
    assert got[0][0] == "ok" or not issubclass(got[0][1], SystemError)
    return got


# ----------------------------------------------------------------------------------- strategies

KEYS = ["enabled", "message-type", "message-group-values", "message-audit-rules", "filter-values",
        "exclude-values", "message-syslog-facility", "message-syslog-priority", "filter-regular-expressions"]
FIELDS = [".auditd.syscall", ".auditd.a2", "FACILITY"]
TEXTS = ["1", "0", "audit", "syslog", "open", "openat", "execve", "user", "warning", "O_WRONLY",
         "O_RDWR", "", "a(b", "^x+$", "kern", "err"]

DICT_OPS = ["get", "items", "getitem", "setitem", "contains", "setdefault"]
DICT_ACTIONS = ["raise", "int", "none", "text", "list", "truthless", "nonpairs", "triples", "grow", "shrink"]
STR_OPS = ["eq", "ne", "hash", "bool", "str"]


def plans(ops: list[str], actions: list[str]) -> st.SearchStrategy[list[tuple[str, tuple[str, int]]]]:
    return st.lists(st.tuples(st.sampled_from(ops), st.tuples(st.sampled_from(actions), st.sampled_from([0, 0, 1]))),
                    max_size=2, unique_by=lambda p: p[0])


leaves = st.one_of(
    st.sampled_from(TEXTS).map(lambda t: ("leaf", t)),
    st.sampled_from([0, 1, 3, None, True, b"x", 1.5]).map(lambda v: ("leaf", v)),
    st.tuples(st.just("hstr"), st.sampled_from(TEXTS),
              plans(STR_OPS, ["raise", "int", "truthless", "false"])),
    st.tuples(st.just("hval"), st.sampled_from([None, "enabled", "open", "user"]),
              plans(["eq", "hash", "bool", "str", "iter"], ["raise", "int", "truthless"])),
)


def containers(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    field_keys = st.one_of(st.sampled_from(FIELDS).map(lambda t: ("leaf", t)), leaves)
    return st.one_of(
        st.tuples(st.just("list"), st.just("plain"), st.lists(children, max_size=4)),
        st.tuples(st.just("list"), st.just("hostile"), st.lists(children, max_size=4),
                  plans(["iter", "contains"], ["raise", "int", "truthless", "none"])),
        st.tuples(st.just("tuple"), st.lists(children, max_size=3)),
        st.tuples(st.just("map"), st.sampled_from(["plain", "hostile"]),
                  st.lists(st.tuples(field_keys, children), max_size=3),
                  plans(DICT_OPS, DICT_ACTIONS)),
    )


values = st.recursive(leaves, containers, max_leaves=8)

event_keys = st.one_of(st.sampled_from(KEYS).map(lambda t: ("leaf", t)), leaves)
enabled_pair = st.tuples(st.just(("leaf", "enabled")),
                         st.one_of(st.just(("leaf", "1")), st.just(("leaf", "1")), st.just(("leaf", "1")), values))
events = st.tuples(
    st.just("map"), st.sampled_from(["plain", "hostile"]),
    st.tuples(enabled_pair, st.lists(st.tuples(event_keys, values), max_size=6)).map(lambda t: [t[0], *t[1]]),
    plans(DICT_OPS, DICT_ACTIONS),
)
loader_results = st.tuples(
    st.just("map"), st.sampled_from(["plain", "plain", "hostile"]),
    st.lists(st.tuples(st.sampled_from(["a", "b", "c", "d"]).map(lambda t: ("leaf", t)), events), max_size=4),
    plans(["items"], DICT_ACTIONS),
)
answer_lists = st.lists(st.sampled_from(CONVERTOR_ANSWERS), max_size=4)


# CI's slower runs (sanitizers, debug interpreter) keep the default; the plain run may ask for more.
@settings(max_examples=int(os.environ.get("ORVIK_HOSTILE_EXAMPLES", "150")), deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(top=loader_results, answers=answer_lists, which=st.sampled_from(range(len(SINGLETONS))))
def test_hostile_settings_end_as_in_python(top: Any, answers: list[tuple[str, Any]], which: int) -> None:
    outcome = assert_same(top, answers, SINGLETONS[which])[0]
    hypothesis.event("built" if outcome[0] == "ok" else outcome[1].__name__)


# --------------------------------------------------------------------------------- fixed cases


def event(**keys: Any) -> Any:
    pairs = [(("leaf", "enabled"), ("leaf", "1"))]
    pairs += [(("leaf", k.replace("_", "-")), v) for k, v in keys.items()]
    return ("map", "plain", pairs)


def loader(*evs: Any) -> Any:
    return ("map", "plain", [(("leaf", f"e{i}"), e) for i, e in enumerate(evs)])


AUDIT_FILTERS = ("map", "plain", [(("leaf", ".auditd.syscall"), ("leaf", "openat")),
                                  (("leaf", ".auditd.a2"), ("list", "plain", [("leaf", "O_WRONLY"), ("leaf", ""),
                                                                               ("leaf", "O_RDWR")]))])


@pytest.mark.parametrize("answer", CONVERTOR_ANSWERS, ids=lambda a: f"{a[0]}-{a[1]!r}"[:40])
def test_strange_convertor_results(answer: tuple[str, Any]) -> None:
    top = loader(event(message_type=("leaf", "audit"), filter_values=AUDIT_FILTERS))
    assert_same(top, [answer])


@pytest.mark.parametrize("result", [
    ("leaf", None), ("leaf", 5), ("leaf", "text"), ("list", "plain", [("leaf", "a")]),
    ("tuple", [("tuple", [("leaf", "a"), event()])]),
    ("map", "hostile", [(("leaf", "a"), event())], [("items", ("nonpairs", 0))]),
    ("map", "hostile", [(("leaf", "a"), event())], [("items", ("triples", 0))]),
    ("map", "hostile", [(("leaf", "a"), event()), (("leaf", "b"), event())], [("items", ("grow", 0))]),
    ("map", "hostile", [(("leaf", "a"), event()), (("leaf", "b"), event())], [("items", ("shrink", 0))]),
    ("map", "hostile", [(("leaf", "a"), event())], [("items", ("raise", 0))]),
    ("map", "hostile", [(("leaf", "a"), event())], [("items", ("truthless", 0))]),
], ids=repr)
def test_loader_returning_non_mappings(result: Any) -> None:
    outcome = assert_same(result)[0]
    assert outcome[0] == "error" or result[0] == "map"


@pytest.mark.parametrize("collide", ["enabled", "message-type", "filter-values"])
@pytest.mark.parametrize("action", ["raise", "truthless", "int"])
def test_keys_whose_eq_misbehaves_on_a_hash_collision(collide: str, action: str) -> None:
    key = ("hval", collide, [("eq", (action, 0))])
    top = loader(("map", "plain", [(("leaf", "enabled"), ("leaf", "1")), (key, ("leaf", "v")),
                                   (("leaf", "message-type"), ("leaf", "audit"))]))
    assert_same(top)


def test_mapping_changed_while_its_values_are_listed() -> None:
    grow = ("map", "hostile", [(("leaf", ".auditd.syscall"), ("leaf", "open")), (("leaf", "f"), ("leaf", "x"))],
            [("setitem", ("grow", 0))])
    top = loader(event(message_type=("leaf", "audit"), filter_values=grow))
    outcome = assert_same(top)[0]
    assert outcome[:2] == ("error", RuntimeError)


# ------------------------------------------------------------------- the collector in the middle

SWAPPED = ["_ModOrvikEvents__process_settings", "_ModOrvikEvents__ensure_value_list",
           "_ModOrvikEvents__process_severity", "_ModOrvikEvents__process_facility",
           "_ModOrvikEvents__process_regular_expressions", "_ModOrvikEvents__process_audit_settings",
           "_ModOrvikEvents__process_audit_a2", "_ModOrvikEvents__process_audit_syscall",
           "_ModOrvikEvents__syslog_facilities", "_ModOrvikEvents__syslog_severities",
           "_ModOrvikEvents__audit_convertor"]


def equal_member(value: Any) -> Any:
    """A new object that does what `value` does, so that the one it replaces can be freed."""
    if isinstance(value, staticmethod):
        return staticmethod(value.__func__)
    if isinstance(value, dict):
        return dict(value)
    return type(value)()


class MemberSwapper:
    """Garbage in a cycle of its own: its finaliser replaces every member by an equal new one and
    leaves the next swapper behind, so with the collector at every allocation the members change
    under the load at each allocation it makes."""

    armed = False

    def __init__(self, cls: type) -> None:
        self.me = self
        self.cls = cls

    def __del__(self) -> None:
        if MemberSwapper.armed:
            for name in SWAPPED:
                setattr(self.cls, name, equal_member(self.cls.__dict__[name]))
            MemberSwapper(self.cls)


def swapping_catalogue() -> dict[str, Any]:
    return {f"e{n}": {"enabled": "1" if n % 5 else "0", "message-type": ["audit", "syslog"][n % 2],
                      "message-group-values": [f"g{n % 3}", "all"], "message-syslog-facility": "authpriv",
                      "message-syslog-priority": "warning", "message-audit-rules": "-w /etc -k x",
                      "filter-values": {".auditd.syscall": ["openat", "execve"], ".auditd.a2": "O_WRONLY"},
                      "exclude-values": {"exe": "/bin/true"}, "filter-regular-expressions": {"k": f"^x{n}$"}}
            for n in range(12)}


def plain(value: Any) -> Any:
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    if isinstance(value, re.Pattern):
        return ("pattern", value.pattern)
    return value


@pytest.mark.parametrize("singleton", SINGLETONS, ids=lambda s: getattr(s, "__module__", "?"))
def test_members_replaced_at_every_allocation_of_a_load(singleton: Any) -> None:
    expected = plain(load_events("reference", StandIns(swapping_catalogue)).ModOrvikEvents()
                     ._ModOrvikEvents__settings)
    events = load_events("native", StandIns(swapping_catalogue, singleton=singleton)).ModOrvikEvents
    cls = events.__wrapped__
    threshold = gc.get_threshold()
    MemberSwapper(cls)
    MemberSwapper.armed = True
    gc.set_threshold(1)
    try:
        for _ in range(3):
            obj = cls.__new__(cls)
            cls.__init__(obj)
            assert plain(obj._ModOrvikEvents__settings) == expected
    finally:
        MemberSwapper.armed = False
        gc.set_threshold(*threshold)
        gc.collect()


# --------------------------------------------------------------------------------- size and depth


def nested_list(depth: int) -> list[Any]:
    value: list[Any] = ["open"]
    for _ in range(depth):
        value = [value]
    return value


def test_deeply_nested_values_are_kept_as_they_are() -> None:
    deep = nested_list(200_000)
    settings = {"enabled": "1", "message-type": "audit", "message-group-values": deep,
                "message-audit-rules": deep, "filter-values": {".auditd.syscall": deep, ".auditd.a2": deep},
                "exclude-values": {"x": deep}}
    module = load_events("native", StandIns(lambda: {"e": settings}))
    instance = module.ModOrvikEvents()
    assert settings["message-group-values"] is deep and settings["exclude-values"]["x"] is deep
    # The one element of the syscall list is a list: the stand-in convertor drops it.
    assert settings["filter-values"][".auditd.syscall"] == [] and settings["filter-values"][".auditd.a2"] is deep
    assert instance.get_event_groups("audit") == {}


def test_very_large_catalogue_and_values() -> None:
    big_text = "x" * 5_000_000
    count = 50_000

    def settings() -> dict[str, Any]:
        return {f"e{i}": {"enabled": "1", "message-type": f"t{i % 7}", "message-group-values": [big_text, f"g{i}"],
                          "filter-values": {"f": big_text}} for i in range(count)}

    native = load_events("native", StandIns(settings)).ModOrvikEvents()
    reference = load_events("reference", StandIns(settings)).ModOrvikEvents()
    for message_type in (f"t{i}" for i in range(7)):
        got, expected = native.get_event_groups(message_type), reference.get_event_groups(message_type)
        assert list(got) == list(expected)
        assert [len(v) for v in got.values()] == [len(v) for v in expected.values()]
    assert sum(len(g[big_text]) for g in (native.get_event_groups(f"t{i}") for i in range(7))) == count


# ------------------------------------------------------------------------------------ refcounts


UNIQUE = "no-such-name-" + str(id(object()))  # a str that nothing else holds
BROKEN: list[tuple[Callable[[str], dict[str, Any]], type[BaseException]]] = [
    (lambda v: {"enabled": "1", "message-syslog-facility": "user", "filter-regular-expressions": {"r": "a(" + v}},
     re.error),
    (lambda v: {"enabled": "1", "message-group-values": None, "message-type": v}, TypeError),
    (lambda v: {"message-type": v}, KeyError),
    (lambda v: {"enabled": "1", "message-type": "audit",
                "filter-values": {".auditd.syscall": [v], ".auditd.a2": [v]}}, Boom),
]


@pytest.mark.parametrize(("make", "error"), BROKEN)
def test_failed_constructions_leave_reference_counts_as_they_were(
        make: Callable[[str], dict[str, Any]], error: type[BaseException]) -> None:
    settings = make(UNIQUE)
    inner = [v for v in settings.values() if isinstance(v, dict)]
    watched = (UNIQUE, settings, *inner)
    before = [sys.getrefcount(o) for o in watched]
    standins = StandIns(lambda: {"e": settings})
    standins.modules[CONVERTOR_NAME].ModOrvikAuditConvertor = type(  # type: ignore[union-attr]
        "Convertor", (StrangeConvertor,), {"answers": [("raise", None)]})
    module = load_events("native", standins)
    with pytest.raises(error):
        module.ModOrvikEvents()
    del module, standins
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


# ------------------------------------------------------------------------------------ the singleton

singleton_impls = pytest.mark.skipif(native_singleton is None, reason="the native decorator is not built")


def outcome_of(call: Callable[[], Any]) -> Any:
    try:
        return ("ok", call())
    except BaseException as error:  # noqa: BLE001
        return ("error", type(error), str(error))


TRUTHLESS = Truthless()


class Meta(type):
    def __getattr__(cls, name: str) -> Any:
        if name.startswith("boom"):
            raise Boom(name)
        if name == "wrong":
            return TRUTHLESS
        raise AttributeError(name)


@singleton_impls
@given(name=st.one_of(
    st.text(max_size=12),
    st.sampled_from(["__wrapped__", "__instancecheck__", "attr", "boom1", "wrong", "__dict__", "__init__"]),
    st.tuples(st.sampled_from(["attr", "__wrapped__", "x"]), plans(STR_OPS, ["raise", "int", "truthless"])),
    st.sampled_from([5, None, b"attr", ("attr",)]),
))
@settings(max_examples=200, deadline=None)
def test_singleton_attribute_access_with_hostile_names(name: Any) -> None:
    def fresh_name() -> Any:
        if isinstance(name, tuple):
            s = HostileStr(name[0])
            s._setup("name", dict(name[1]), Log())
            return s
        return name

    def fresh_class() -> type:
        return Meta("Target", (), {"attr": 1, "__init__": lambda self: None})

    cls = fresh_class()
    wrapper = native_singleton(cls)
    text = str.__str__(name[0] if isinstance(name, tuple) else name) if isinstance(name, (str, tuple)) else None
    own = text in ("__wrapped__", "__instancecheck__", "__subclasscheck__")
    got = outcome_of(lambda: getattr(wrapper, fresh_name()))
    if not own:
        assert got == outcome_of(lambda: getattr(cls, fresh_name()))
    got_set = outcome_of(lambda: setattr(wrapper, fresh_name(), 2))
    if not own:
        assert got_set == outcome_of(lambda: setattr(fresh_class(), fresh_name(), 2))
        if got_set[0] == "ok" and text is not None:
            assert getattr(cls, text) == 2
    for result in (got, got_set):
        assert result[0] == "ok" or result[1] is not SystemError


@singleton_impls
@pytest.mark.parametrize(("args", "error"), [
    ((), TypeError), ((5,), TypeError), ((None,), TypeError), (("cls",), TypeError), ((int, int), TypeError),
])
def test_singleton_refuses_what_is_not_one_class(args: tuple[Any, ...], error: type[BaseException]) -> None:
    with pytest.raises(error):
        native_singleton(*args)


@singleton_impls
def test_singleton_of_a_class_whose_construction_misbehaves() -> None:
    calls: list[int] = []

    class Flaky:
        def __init__(self) -> None:
            calls.append(1)
            if len(calls) < 3:
                raise Boom(f"attempt {len(calls)}")

    wrapper = native_singleton(Flaky)
    before = sys.getrefcount(Flaky)
    for attempt in (1, 2):
        with pytest.raises(Boom, match=f"attempt {attempt}"):
            wrapper()
    assert sys.getrefcount(Flaky) == before
    assert wrapper() is wrapper() and len(calls) == 3
    with pytest.raises(TypeError):
        wrapper(1)
    with pytest.raises(TypeError):
        wrapper(key=1)
