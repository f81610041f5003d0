"""The catalogue remembers what it reads for every event (class members through ModOrvikEvents, the
convertor's methods, dict entries); each change must still be seen at the next read."""

from __future__ import annotations

import importlib
from collections.abc import Callable
from typing import Any

import pytest

from support.loading import DECORATORS_NAME, CONVERTOR_NAME, StandIns, load_events


# The real modules, taken before any load puts stand-ins in their place.
REAL_SINGLETON = importlib.import_module(DECORATORS_NAME).singleton
REAL_CONVERTOR = importlib.import_module(CONVERTOR_NAME).ModOrvikAuditConvertor


def real_singleton(cls: type) -> Any:
    return REAL_SINGLETON(cls)


def bare_class(cls: type) -> Any:
    return cls


HOLDERS: dict[str, Callable[[type], Any]] = {"real singleton": real_singleton, "bare class": bare_class}


class Loaded:
    def __init__(self, holder: str, settings: Callable[[], Any]) -> None:
        self.standins = StandIns(settings, singleton=HOLDERS[holder])
        self.module = load_events("native", self.standins)
        self.events = self.module.ModOrvikEvents
        self.cls: Any = getattr(self.events, "__wrapped__", self.events)

    def construct(self) -> Any:
        obj = self.cls.__new__(self.cls)
        self.cls.__init__(obj)
        return obj


def audit_event() -> dict[str, Any]:
    return {"enabled": "1", "message-type": "audit", "message-syslog-facility": "auth",
            "filter-values": {".auditd.syscall": "openat", ".auditd.a2": "O_WRONLY"}}


@pytest.fixture(params=list(HOLDERS))
def loaded(request: pytest.FixtureRequest) -> Loaded:
    return Loaded(request.param, lambda: {"e": audit_event()})


def test_replaced_steps_tables_and_convertor_are_seen_after_warm_reads(loaded: Loaded) -> None:
    first = loaded.construct()
    assert first.get_event_groups("audit")[""][0]["message-syslog-facility"] == 4
    calls: list[Any] = []

    def severity(settings: Any) -> None:
        calls.append("severity")

    class Convertor:
        def convert_syscall(self, name: Any) -> Any:
            calls.append(("syscall", name))
            return f"#{name}"

        def convert_open_flags(self, text: Any) -> Any:
            calls.append(("flags", text))
            return 7

    # Written through the holder, as any user of the class would.
    setattr(loaded.events, "_ModOrvikEvents__process_severity", staticmethod(severity))
    setattr(loaded.events, "_ModOrvikEvents__syslog_facilities", {"auth": 40})
    setattr(loaded.events, "_ModOrvikEvents__audit_convertor", Convertor())
    settings = loaded.construct().get_event_groups("audit")[""][0]
    assert calls == ["severity", ("flags", "O_WRONLY"), ("syscall", "openat")]
    assert settings["message-syslog-facility"] == 40
    assert settings["filter-values"] == {".auditd.syscall": ["#openat"], ".auditd.a2": ["7"]}


def test_an_instance_attribute_shadows_the_process_step(loaded: Loaded) -> None:
    obj = loaded.construct()
    seen: list[Any] = []
    obj._ModOrvikEvents__process_settings = seen.append
    loaded.cls.__init__(obj)
    assert len(seen) == 1 and seen[0]["message-syslog-facility"] == "auth"  # the step ran, not the real one


def test_the_real_convertor_and_then_another_object_are_each_asked_their_own_way() -> None:
    loaded = Loaded("real singleton", lambda: {"e": audit_event()})
    setattr(loaded.events, "_ModOrvikEvents__audit_convertor", REAL_CONVERTOR())
    assert loaded.construct().get_event_groups("audit")[""][0]["filter-values"] == {
        ".auditd.syscall": ["257"], ".auditd.a2": ["1"]}

    class Plain:
        def convert_open_flags(self, text: Any) -> Any:
            return 9

    other = Plain()
    other.convert_syscall = lambda name: "own " + name  # type: ignore[attr-defined]
    setattr(loaded.events, "_ModOrvikEvents__audit_convertor", other)
    assert loaded.construct().get_event_groups("audit")[""][0]["filter-values"] == {
        ".auditd.syscall": ["own openat"], ".auditd.a2": ["9"]}


def fresh(text: str) -> str:
    """An equal str that is another object, its hash not made yet."""
    copy = "".join(list(text))
    assert copy is not text or len(text) <= 1
    return copy


def test_equal_strs_of_other_objects_read_as_the_same_key(loaded: Loaded) -> None:
    def settings() -> dict[str, Any]:
        events = {}
        for n in range(3):
            events[f"e{n}"] = {fresh("enabled"): fresh("1"), fresh("message-type"): fresh("sshd"),
                               fresh("message-group-values"): [fresh("login")],
                               fresh("message-syslog-priority"): fresh("warning"),
                               fresh("filter-values"): {fresh("program"): fresh("sshd")}}
        return events

    loaded.standins.settings = settings
    groups = loaded.construct().get_event_groups(fresh("sshd"))
    assert list(groups) == ["login"] and len(groups["login"]) == 3
    assert all(s["message-syslog-priority"] == 4 and s["filter-values"] == {"program": ["sshd"]}
               for s in groups["login"])


def test_a_name_other_instances_have_is_absent_from_this_instance(loaded: Loaded) -> None:
    # Instances of one class share their dicts' keys: after another instance holds the step's name,
    # this instance's dict knows the key but has no value for it, and the class's step must run.
    other = loaded.cls.__new__(loaded.cls)
    other._ModOrvikEvents__process_settings = print
    obj = loaded.cls.__new__(loaded.cls)
    obj.unrelated = 1
    loaded.cls.__init__(obj)
    assert obj.get_event_groups("audit")[""][0]["message-syslog-facility"] == 4
