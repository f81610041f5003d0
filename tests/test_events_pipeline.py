"""Construction, the load, the processing steps and the event-group index, with stand-in siblings."""

from __future__ import annotations

import copy
import re
from collections.abc import Callable
from typing import Any

import pytest

from support.loading import StandIns, load_events


@pytest.fixture(params=["native", "reference"])
def impl(request: pytest.FixtureRequest) -> str:
    return str(request.param)


class Catalogue:
    """One loaded module whose loader hands out what ``settings`` returns."""

    def __init__(self, impl: str, settings: Callable[[], Any] = dict) -> None:
        self.standins = StandIns(settings)
        self.module = load_events(impl, self.standins)
        self.events = self.module.ModOrvikEvents
        self.cls: type = self.events.__wrapped__

    def step(self, name: str) -> Callable[..., Any]:
        return getattr(self.events, f"_ModOrvikEvents__{name}")  # type: ignore[no-any-return]

    def construct_bare(self) -> Any:
        """A fresh instance whose construction may fail, so that what it filed can be inspected."""
        return self.cls.__new__(self.cls)


@pytest.fixture
def catalogue(impl: str) -> Catalogue:
    return Catalogue(impl)


def event(**keys: Any) -> dict[str, Any]:
    return {"enabled": "1", **{k.replace("_", "-"): v for k, v in keys.items()}}


# ----------------------------------------------------------------------------------------- the load


@pytest.mark.parametrize("enabled", ["1"])
def test_enabled_event_is_processed_and_filed(impl: str, enabled: str) -> None:
    settings = event(enabled=enabled, message_type="syslog", message_group_values="sshd",
                     message_syslog_facility="auth")
    catalogue = Catalogue(impl, lambda: {"e": settings})
    groups = catalogue.events().get_event_groups("syslog")
    assert groups == {"sshd": [settings]} and groups["sshd"][0] is settings
    assert settings["message-syslog-facility"] == 4 and settings["message-group-values"] == ["sshd"]


@pytest.mark.parametrize("enabled", [1, True, " 1", "1 ", "01", "0", "", None, "true"])
def test_other_enabled_values_leave_the_event_out_untouched(impl: str, enabled: Any) -> None:
    settings = event(enabled=enabled, message_group_values="g", message_syslog_facility="user")
    catalogue = Catalogue(impl, lambda: {"e": settings})
    instance = catalogue.events()
    assert instance.get_event_groups("") is None and instance._ModOrvikEvents__settings == {}
    assert settings == {"enabled": enabled, "message-group-values": "g", "message-syslog-facility": "user"}


def test_index_order_defaults_duplicates_and_identity(impl: str) -> None:
    a = event(message_type="audit", message_group_values=["k2", "k1", "k2"])
    b = event(message_type="audit", message_group_values="k1")
    c = event()  # no type, no groups
    d = event(message_type="syslog", message_group_values=[])
    e = event(message_type="kernel", message_group_values=[1, None, ("t",)])
    catalogue = Catalogue(impl, lambda: {"a": a, "b": b, "c": c, "off": {"enabled": "0"}, "d": d, "e": e})
    index = catalogue.events()._ModOrvikEvents__settings
    assert list(index) == ["audit", "", "syslog", "kernel"]
    assert list(index["audit"]) == ["k2", "k1"]
    assert [id(x) for x in index["audit"]["k2"]] == [id(a), id(a)]
    assert [id(x) for x in index["audit"]["k1"]] == [id(a), id(b)]
    assert index[""] == {"": [c]} and index[""][""][0] is c
    assert index["syslog"] == {} and index["kernel"] == {}


def test_get_event_groups_hands_out_the_stored_dict(impl: str) -> None:
    catalogue = Catalogue(impl, lambda: {"a": event(message_type="t", message_group_values="g")})
    instance = catalogue.events()
    groups = instance.get_event_groups("t")
    groups["new"] = []
    assert instance.get_event_groups(message_type="t") is groups and "new" in groups
    assert instance.get_event_groups("nope") is None
    assert list(vars(instance)) == ["_ModOrvikEvents__settings"]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        instance.get_event_groups([])


def test_init_again_replaces_the_index_with_a_fresh_load(impl: str) -> None:
    rounds = iter([{"a": event(message_type="one")}, {"b": event(message_type="two")}])
    catalogue = Catalogue(impl, lambda: next(rounds))
    instance = catalogue.events()
    first = instance._ModOrvikEvents__settings
    catalogue.cls.__init__(instance)
    assert list(instance._ModOrvikEvents__settings) == ["two"] and list(first) == ["one"]


class PairsOf:
    """A loader result whose items are given as they stand."""

    def __init__(self, *items: Any) -> None:
        self._items = items

    def items(self) -> Any:
        return iter(self._items)


@pytest.mark.parametrize(("result", "error", "message"), [
    (None, AttributeError, "'NoneType' object has no attribute 'items'"),
    (PairsOf(("a", event()), ("b", event(), "x")), ValueError, r"too many values to unpack \(expected 2\)"),
    (PairsOf(("a",)), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    (PairsOf(5), TypeError, "cannot unpack non-iterable int object"),
    (PairsOf(("a", 5)), TypeError, "'int' object is not subscriptable"),
    ({"a": event(message_type="t"), "b": {"message-type": "t"}}, KeyError, "'enabled'"),
    ({"a": event(message_type=[])}, TypeError, "unhashable type: 'list'"),
])
def test_load_failures_propagate_and_keep_what_was_filed(impl: str, result: Any, error: type, message: str) -> None:
    catalogue = Catalogue(impl, lambda: result)
    instance = catalogue.construct_bare()
    with pytest.raises(error, match=message):
        catalogue.cls.__init__(instance)
    if isinstance(result, dict) and "b" in result:
        assert list(instance._ModOrvikEvents__settings["t"]) == [""]
    with pytest.raises(error):
        catalogue.events()


def test_loader_exception_propagates_unchanged(impl: str) -> None:
    failure = OSError("disk")

    def broken() -> Any:
        raise failure

    catalogue = Catalogue(impl, broken)
    with pytest.raises(OSError) as caught:
        catalogue.events()
    assert caught.value is failure


def test_group_values_none_fails_after_the_type_was_entered(impl: str) -> None:
    settings = event(message_type="t")
    catalogue = Catalogue(impl, lambda: {"a": settings})
    settings["message-group-values"] = None
    instance = catalogue.construct_bare()
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        catalogue.cls.__init__(instance)
    assert instance._ModOrvikEvents__settings == {"t": {}}


# ----------------------------------------------------------------------------------------- value lists

class Tag(list):  # type: ignore[type-arg]
    pass


@pytest.mark.parametrize(("value", "expected", "same"), [
    ("g", ["g"], False), (["a", "b"], ["a", "b"], True), (Tag(["a"]), ["a"], True), (("a", "b"), [("a", "b")], False),
    ({"k": 1}, [{"k": 1}], False), ("", "", True), (None, None, True), ([], [], True), (0, 0, True),
])
def test_first_level_values_take_list_form(catalogue: Catalogue, value: Any, expected: Any, same: bool) -> None:
    settings = {"message-group-values": value, "message-audit-rules": value, "other": "x"}
    catalogue.step("ensure_value_list")(settings)
    for key in ("message-group-values", "message-audit-rules"):
        assert settings[key] == expected and (settings[key] is value) == same
    assert settings["other"] == "x"


def test_second_level_values_take_list_form_and_missing_keys_stay_missing(catalogue: Catalogue) -> None:
    syscalls = ["a"]
    filters = {".auditd.syscall": "open", "empty": "", "none": None, "list": syscalls}
    excludes = {"e": ""}
    settings = {"filter-values": filters, "exclude-values": excludes}
    catalogue.step("ensure_value_list")(settings)
    assert settings["filter-values"] is filters and settings["exclude-values"] is excludes
    assert filters == {".auditd.syscall": ["open"], "empty": [""], "none": [None], "list": ["a"]}
    assert filters["list"] is syscalls and excludes == {"e": [""]}
    again = {k: (dict(v) if isinstance(v, dict) else v) for k, v in settings.items()}
    catalogue.step("ensure_value_list")(settings)
    assert settings == again
    bare: dict[str, Any] = {}
    catalogue.step("ensure_value_list")(bare)
    assert bare == {}


@pytest.mark.parametrize("inner", [None, "text", ["a"]])
def test_second_level_value_without_items_raises(catalogue: Catalogue, inner: Any) -> None:
    with pytest.raises(AttributeError, match="has no attribute 'items'"):
        catalogue.step("ensure_value_list")({"message-group-values": "g", "filter-values": inner})


# ----------------------------------------------------------------------------------------- facility, severity

@pytest.mark.parametrize(("step", "key", "value", "expected"), [
    ("process_facility", "message-syslog-facility", "user", 1),
    ("process_facility", "message-syslog-facility", "kern", 0),
    ("process_facility", "message-syslog-facility", "local7", 23),
    ("process_facility", "message-syslog-facility", "solaris-cron", 15),
    ("process_facility", "message-syslog-facility", "USER", None),
    ("process_facility", "message-syslog-facility", "user ", None),
    ("process_facility", "message-syslog-facility", 3, None),
    ("process_facility", "message-syslog-facility", 0, 0),
    ("process_facility", "message-syslog-facility", "", ""),
    ("process_severity", "message-syslog-priority", "warning", 4),
    ("process_severity", "message-syslog-priority", "informational", 6),
    ("process_severity", "message-syslog-priority", "emergency", 0),
    ("process_severity", "message-syslog-priority", "err", 3),
    ("process_severity", "message-syslog-priority", "error", 3),
    ("process_severity", "message-syslog-priority", "user", None),
])
def test_facility_and_severity_codes(catalogue: Catalogue, step: str, key: str, value: Any, expected: Any) -> None:
    other = "message-syslog-priority" if key == "message-syslog-facility" else "message-syslog-facility"
    settings = {key: value, other: "kern"}
    catalogue.step(step)(settings)
    assert settings == {key: expected, other: "kern"}


def test_facility_step_is_not_idempotent_and_leaves_missing_keys(catalogue: Catalogue) -> None:
    step = catalogue.step("process_facility")
    user, kern, bare = {"message-syslog-facility": "user"}, {"message-syslog-facility": "kern"}, {}
    for settings in (user, kern, bare):
        step(settings)
        step(settings)
    assert user == {"message-syslog-facility": None} and kern == {"message-syslog-facility": 0} and bare == {}


def test_unhashable_facility_raises_and_stays(catalogue: Catalogue) -> None:
    settings = {"message-syslog-facility": ["user"]}
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        catalogue.step("process_facility")(settings)
    assert settings == {"message-syslog-facility": ["user"]}


# ----------------------------------------------------------------------------------------- regular expressions

def test_expressions_are_compiled_in_place(catalogue: Catalogue) -> None:
    expressions = {"MESSAGE": "^Failed", "empty": "", "raw": b"\\d+"}
    settings = {"filter-regular-expressions": expressions}
    catalogue.step("process_regular_expressions")(settings)
    assert settings["filter-regular-expressions"] is expressions and list(expressions) == ["MESSAGE", "empty", "raw"]
    assert [(p.pattern, p.flags) for p in expressions.values()] == [
        ("^Failed", re.UNICODE), ("", re.UNICODE), (b"\\d+", 0)]
    before = list(expressions.values())
    catalogue.step("process_regular_expressions")(settings)
    assert all(a is b for a, b in zip(before, expressions.values()))


def test_invalid_expression_leaves_the_rest_uncompiled(catalogue: Catalogue) -> None:
    expressions = {"a": "x+", "b": "(", "c": "y"}
    with pytest.raises(re.error):
        catalogue.step("process_regular_expressions")({"filter-regular-expressions": expressions})
    assert isinstance(expressions["a"], re.Pattern) and expressions["b"] == "(" and expressions["c"] == "y"


@pytest.mark.parametrize(("value", "error"), [
    ({"a": 5}, TypeError), ({"a": None}, TypeError), ("text", AttributeError), (True, AttributeError)])
def test_bad_expressions_raise(catalogue: Catalogue, value: Any, error: type) -> None:
    with pytest.raises(error):
        catalogue.step("process_regular_expressions")({"filter-regular-expressions": value})


@pytest.mark.parametrize("value", [None, {}, "", 0])
def test_false_expressions_are_left_alone(catalogue: Catalogue, value: Any) -> None:
    settings = {"filter-regular-expressions": value}
    catalogue.step("process_regular_expressions")(settings)
    assert settings == {"filter-regular-expressions": value}


# ----------------------------------------------------------------------------------------- audit conversion

def audit(filters: Any, message_type: Any = "audit", **keys: Any) -> dict[str, Any]:
    return {"message-type": message_type, "filter-values": filters, **keys}


@pytest.mark.parametrize(("filters", "expected"), [
    ({".auditd.syscall": ["openat"], ".auditd.a2": ["O_WRONLY|O_CREAT"]},
     {".auditd.syscall": ["257"], ".auditd.a2": ["65"]}),
    ({".auditd.syscall": ["execve", "open", "nope"], ".auditd.a2": ["", "O_RDWR", "NONE", "O_RDONLY", "O_WRONLY"]},
     {".auditd.syscall": [59, 2], ".auditd.a2": ["2", "1"]}),
    ({".auditd.syscall": ["open", "open", "zero", "empty"]}, {".auditd.syscall": [2, 2]}),
    ({".auditd.syscall": ["unlink"], ".auditd.a2": ["O_WRONLY"]}, {".auditd.syscall": ["87"], ".auditd.a2": ["O_WRONLY"]}),
    ({".auditd.a2": ["O_WRONLY"], "x": ["y"]}, {".auditd.a2": ["O_WRONLY"], "x": ["y"]}),
    ({".auditd.syscall": [], ".auditd.a2": ["O_WRONLY"]}, {".auditd.syscall": [], ".auditd.a2": ["O_WRONLY"]}),
    ({".auditd.syscall": ["nope"], "a": 1}, {".auditd.syscall": [], "a": 1}),
])
def test_audit_filters_are_converted(catalogue: Catalogue, filters: dict[str, Any], expected: Any) -> None:
    filters = copy.deepcopy(filters)
    old_lists = {k: v for k, v in filters.items() if k.startswith(".auditd.")}
    old_copies = {k: list(v) for k, v in old_lists.items()}
    settings = audit(filters, **{"exclude-values": {".auditd.syscall": ["open"]}})
    catalogue.step("process_audit_settings")(settings)
    assert settings["filter-values"] is filters and filters == expected
    assert settings["exclude-values"] == {".auditd.syscall": ["open"]}
    assert {k: list(v) for k, v in old_lists.items()} == old_copies  # old lists untouched
    if ".auditd.syscall" in filters:
        assert filters[".auditd.syscall"] is not old_lists[".auditd.syscall"]


def test_flags_are_converted_while_syscalls_are_still_names(catalogue: Catalogue) -> None:
    filters = {".auditd.syscall": ["openat", "execve"], ".auditd.a2": ["O_RDWR", "O_WRONLY"]}
    catalogue.step("process_audit_settings")(audit(filters))
    assert catalogue.standins.convertor_calls == [
        ("convert_open_flags", "O_RDWR"), ("convert_open_flags", "O_WRONLY"),
        ("convert_syscall", "openat"), ("convert_syscall", "execve")]


@pytest.mark.parametrize("settings", [
    audit({".auditd.syscall": ["open"]}, "Audit"), audit({".auditd.syscall": ["open"]}, "audit "),
    {"filter-values": {".auditd.syscall": ["open"]}}, audit({}), {"message-type": "audit"},
    audit({".auditd.syscall": ["open"]}, "syslog"),
])
def test_non_audit_or_filterless_events_are_unchanged(catalogue: Catalogue, settings: dict[str, Any]) -> None:
    before = repr(settings)
    catalogue.step("process_audit_settings")(settings)
    assert repr(settings) == before and catalogue.standins.convertor_calls == []


class Refusing:
    def convert_syscall(self, name: Any) -> Any:
        raise LookupError(name)

    def convert_open_flags(self, text: Any) -> Any:
        return text.lower()


def test_failing_syscall_conversion_keeps_flags_converted(catalogue: Catalogue) -> None:
    catalogue.events._ModOrvikEvents__audit_convertor = Refusing()
    filters = {".auditd.syscall": ["open"], ".auditd.a2": ["O_X"]}
    with pytest.raises(LookupError):
        catalogue.step("process_audit_settings")(audit(filters))
    assert filters == {".auditd.syscall": ["open"], ".auditd.a2": ["o_x"]}


@pytest.mark.parametrize(("filters", "error"), [
    ({".auditd.syscall": 5}, TypeError), ({".auditd.a2": ["x"], ".auditd.syscall": 5}, TypeError),
    ({".auditd.a2": 5, ".auditd.syscall": ["open"]}, TypeError), (5, TypeError),
])
def test_bad_audit_filters_raise(catalogue: Catalogue, filters: Any, error: type) -> None:
    with pytest.raises(error):
        catalogue.step("process_audit_settings")(audit(filters))


# ----------------------------------------------------------------------------------------- sequences

def recording_steps(catalogue: Catalogue, monkeypatch: pytest.MonkeyPatch, fail: str = "") -> list[str]:
    calls: list[str] = []
    for name in ("ensure_value_list", "process_severity", "process_facility", "process_regular_expressions",
                 "process_audit_settings"):
        original = catalogue.step(name)

        def replacement(settings: Any, name: str = name, original: Any = original) -> None:
            calls.append(name)
            if name == fail:
                raise RuntimeError(name)
            original(settings)

        monkeypatch.setattr(catalogue.cls, f"_ModOrvikEvents__{name}", staticmethod(replacement))
    return calls


def test_process_settings_runs_five_steps_in_order(catalogue: Catalogue, monkeypatch: pytest.MonkeyPatch) -> None:
    calls = recording_steps(catalogue, monkeypatch)
    settings = {"message-group-values": "g", "message-syslog-priority": "info"}
    catalogue.step("process_settings")(settings)
    assert calls == ["ensure_value_list", "process_severity", "process_facility", "process_regular_expressions",
                     "process_audit_settings"]
    assert settings == {"message-group-values": ["g"], "message-syslog-priority": 6}


def test_failing_step_stops_the_sequence(catalogue: Catalogue, monkeypatch: pytest.MonkeyPatch) -> None:
    calls = recording_steps(catalogue, monkeypatch, fail="process_severity")
    settings = {"message-group-values": "g", "message-syslog-facility": "user"}
    with pytest.raises(RuntimeError, match="process_severity"):
        catalogue.step("process_settings")(settings)
    assert calls == ["ensure_value_list", "process_severity"]
    assert settings == {"message-group-values": ["g"], "message-syslog-facility": "user"}


@pytest.mark.parametrize(("message_type", "expected"), [
    ("audit", ["process_audit_settings", "process_severity", "process_facility"]),
    ("not-audit-really", ["process_audit_settings", "process_severity", "process_facility"]),
    ("syslog", ["process_severity", "process_facility"]),
    (["audit"], ["process_audit_settings", "process_severity", "process_facility"]),
])
def test_process_event_settings(catalogue: Catalogue, monkeypatch: pytest.MonkeyPatch, message_type: Any,
                                expected: list[str]) -> None:
    calls = recording_steps(catalogue, monkeypatch)
    settings = {"message-syslog-facility": "user"}
    catalogue.step("process_event_settings")(message_type=message_type, event_settings=settings)
    assert calls == expected and settings == {"message-syslog-facility": 1}
    catalogue.step("process_event_settings")(settings, message_type)
    assert settings == {"message-syslog-facility": None}


def test_process_event_settings_without_containment_raises(catalogue: Catalogue,
                                                            monkeypatch: pytest.MonkeyPatch) -> None:
    calls = recording_steps(catalogue, monkeypatch)
    with pytest.raises(TypeError, match="argument of type 'NoneType' is not iterable"):
        catalogue.step("process_event_settings")({}, None)
    assert calls == []


def test_missing_step_raises_attribute_error(catalogue: Catalogue) -> None:
    del catalogue.cls._ModOrvikEvents__process_facility
    with pytest.raises(AttributeError, match="_ModOrvikEvents__process_facility"):
        catalogue.step("process_settings")({})


def test_road_of_one_audit_event(impl: str) -> None:
    settings = event(message_type="audit", message_group_values="etc-write", message_syslog_facility="authpriv",
                     message_syslog_priority="warning",
                     filter_values={".auditd.syscall": "openat", ".auditd.a2": "O_WRONLY|O_CREAT"})
    catalogue = Catalogue(impl, lambda: {"etc": settings})
    groups = catalogue.events().get_event_groups("audit")
    assert groups == {"etc-write": [settings]}
    assert settings == {"enabled": "1", "message-type": "audit", "message-group-values": ["etc-write"],
                        "message-syslog-facility": 10, "message-syslog-priority": 4,
                        "filter-values": {".auditd.syscall": ["257"], ".auditd.a2": ["65"]}}


def test_expressions_go_through_re_compile_as_it_stands(catalogue: Catalogue, monkeypatch: pytest.MonkeyPatch) -> None:
    # Warm the catalogue's view of re, then replace re.compile on the real module: the next
    # expression, even one re has cached, must reach the replacement.
    catalogue.step("process_regular_expressions")({"filter-regular-expressions": {"a": "^x$"}})
    seen: list[Any] = []
    original = re.compile

    def recording(pattern: Any, flags: int = 0) -> Any:
        seen.append(pattern)
        return original(pattern, flags)

    monkeypatch.setattr(re, "compile", recording)
    expressions = {"a": "^x$", "b": "y+"}
    catalogue.step("process_regular_expressions")({"filter-regular-expressions": expressions})
    assert seen == ["^x$", "y+"] and expressions["a"] is original("^x$")
    monkeypatch.undo()
    re.purge()  # re's cache changed under the catalogue: a fresh pattern comes from a fresh compile
    again = {"a": "^x$"}
    catalogue.step("process_regular_expressions")({"filter-regular-expressions": again})
    assert again["a"] is re.compile("^x$") and again["a"] is not expressions["a"]
