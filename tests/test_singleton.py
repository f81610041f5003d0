"""The singleton decorator: one instance, attribute access through the wrapper, the guarded
first construction across threads, instance replacement, fresh loads and collection."""

from __future__ import annotations

import faulthandler
import gc
import importlib.util
import subprocess
import sys
import textwrap
import threading
import time
import types
import weakref
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st

from syslog_ng_mod_orvik.common import mod_orvik_decorators
from syslog_ng_mod_orvik.common.mod_orvik_decorators import current_instance, replace_instance, singleton

DECORATORS_NAME = "syslog_ng_mod_orvik.common.mod_orvik_decorators"
THREADS = 32


def make_class(name: str = "Catalogue", init: Any = None) -> type:
    """A fresh class that counts its constructions in ``built`` (a list of instances)."""

    def __init__(self: Any) -> None:
        type(self).built.append(self)
        if init is not None:
            init(self)

    @staticmethod  # type: ignore[misc]
    def plain(a: int, b: int) -> int:
        return a + b

    @classmethod  # type: ignore[misc]
    def owner(cls: type) -> type:
        return cls

    return type(
        name,
        (),
        {"__doc__": "A catalogue.", "__init__": __init__, "plain": plain, "owner": owner,
         "value": 7, "built": []},
    )


# --------------------------------------------------------------------------- one instance


def test_first_call_builds_the_one_instance_of_the_class_itself() -> None:
    cls = make_class()
    wrapper = singleton(cls)
    assert cls.built == []  # type: ignore[attr-defined]  # nothing built by decorating
    first = wrapper()
    assert type(first) is cls
    assert wrapper() is first and wrapper() is first
    assert cls.built == [first]  # type: ignore[attr-defined]
    assert type(wrapper) is singleton


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1,), {}, r"^Catalogue\(\) takes no arguments \(1 given\)$"),
        ((1, 2), {}, r"\(2 given\)"),
        ((), {"fresh": True}, r"^Catalogue\(\) takes no keyword arguments$"),
        ((1,), {"fresh": True}, r"\(1 given\)"),
    ],
)
@pytest.mark.parametrize("built_before", [False, True])
def test_call_with_arguments_is_refused(
    args: tuple[Any, ...], kwargs: dict[str, Any], message: str, built_before: bool
) -> None:
    cls = make_class()
    wrapper: Any = singleton(cls)
    if built_before:
        wrapper()
    with pytest.raises(TypeError, match=message):
        wrapper(*args, **kwargs)
    assert len(cls.built) == int(built_before)  # type: ignore[attr-defined]
    # The tuple-and-dict call protocol takes the same road as a plain call.
    assert wrapper(*(), **{}) is wrapper()


@pytest.mark.parametrize(
    "bad_call",
    [lambda: singleton(42), lambda: singleton(), lambda: singleton(int, int), lambda: singleton(cls=int)],  # type: ignore[arg-type, call-arg, call-overload]
    ids=["not-a-class", "no-argument", "two-arguments", "keyword"],
)
def test_decorating_needs_one_class(bad_call: Any) -> None:
    with pytest.raises(TypeError):
        bad_call()


# --------------------------------------------------------------------------- attributes


class ModOrvikEvents:
    """Private members as the catalogue keeps them."""

    __syslog_facilities = {"kern": 0, "authpriv": 10}

    @staticmethod
    def __process_severity(settings: dict[str, Any]) -> None:
        settings["seen"] = True


def test_class_private_members_read_through_the_wrapper() -> None:
    wrapper: Any = singleton(ModOrvikEvents)
    step = wrapper._ModOrvikEvents__process_severity
    assert type(step) is types.FunctionType
    assert step is ModOrvikEvents.__dict__["_ModOrvikEvents__process_severity"].__func__
    settings: dict[str, Any] = {}
    step(settings)  # called with its own arguments alone
    assert settings == {"seen": True}
    assert wrapper._ModOrvikEvents__syslog_facilities is ModOrvikEvents.__dict__["_ModOrvikEvents__syslog_facilities"]


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("value", lambda cls: cls.value),
        ("plain", lambda cls: cls.__dict__["plain"].__func__),
        ("__doc__", lambda cls: "A catalogue."),
        ("__name__", lambda cls: "Catalogue"),
        ("__init__", lambda cls: cls.__dict__["__init__"]),
        ("__class__", lambda cls: type),
        ("__module__", lambda cls: cls.__module__),
        ("__mro__", lambda cls: cls.__mro__),
    ],
)
def test_attribute_reads_reach_the_class(name: str, expected: Any) -> None:
    cls = make_class()
    assert getattr(singleton(cls), name) is expected(cls)


def test_other_reads_reach_the_class_too() -> None:
    cls = make_class()
    wrapper: Any = singleton(cls)
    assert wrapper.owner() is cls  # a classmethod binds to the class
    assert wrapper.plain(2, 3) == 5
    assert wrapper.__dict__ == cls.__dict__ and "value" in wrapper.__dict__
    with pytest.raises(AttributeError, match="missing"):
        wrapper.missing  # noqa: B018
    with pytest.raises(TypeError):
        getattr(wrapper, 5)


def test_attribute_writes_and_deletes_reach_the_class() -> None:
    cls: Any = make_class()
    wrapper: Any = singleton(cls)
    wrapper.added = 1
    assert cls.added == 1
    cls.later = 2
    assert wrapper.later == 2
    wrapper.value = 8
    assert cls.value == 8 and wrapper().value == 8
    del wrapper.added
    assert not hasattr(cls, "added")
    with pytest.raises(AttributeError):
        del wrapper.added
    with pytest.raises(AttributeError):
        del wrapper.never_there


_own_names = {"__wrapped__", "__instancecheck__", "__subclasscheck__"}


@given(name=st.text(alphabet="abcXYZ_019", min_size=1, max_size=12).filter(lambda n: n not in _own_names))
def test_any_name_written_through_the_wrapper_lands_on_the_class(name: str) -> None:
    # Built at run time, so mostly not interned: the wrapper must compare by value.
    name = "".join(list(name))
    cls = type("Bag", (), {})
    wrapper = singleton(cls)
    marker = object()
    setattr(wrapper, name, marker)
    assert cls.__dict__[name] is marker and getattr(wrapper, name) is marker
    delattr(wrapper, name)
    assert name not in cls.__dict__


@pytest.mark.parametrize("spelling", ["__wrapped__", "".join(["__wrap", "ped__"])], ids=["interned", "built"])
def test_wrapped_is_the_class_and_read_only(spelling: str) -> None:
    cls = make_class()
    wrapper = singleton(cls)
    assert getattr(wrapper, spelling) is cls
    with pytest.raises(AttributeError):
        setattr(wrapper, spelling, int)
    with pytest.raises(AttributeError):
        delattr(wrapper, spelling)
    assert wrapper.__wrapped__ is cls and "__wrapped__" not in cls.__dict__


def test_isinstance_and_issubclass_ask_the_class() -> None:
    cls = make_class()
    sub = type("Sub", (cls,), {})
    wrapper: Any = singleton(cls)
    assert isinstance(wrapper(), wrapper)
    assert isinstance(sub(), wrapper)
    assert not isinstance(object(), wrapper)
    assert issubclass(sub, wrapper) and issubclass(cls, wrapper)
    assert not issubclass(int, wrapper)
    # Bound methods of the wrapper, not the class's (which has neither).
    assert wrapper.__instancecheck__(sub()) is True
    assert wrapper.__subclasscheck__(int) is False


def test_repr_names_the_class() -> None:
    cls = make_class()
    assert repr(singleton(cls)) == f"<singleton of {cls!r}>"


# --------------------------------------------------------------------------- failed and re-entrant construction


def test_failed_construction_is_not_kept_and_the_next_call_retries() -> None:
    error = ValueError("catalogue unreadable")
    failures = [error]

    def init(self: Any) -> None:
        if failures:
            raise failures.pop()

    cls = make_class(init=init)
    wrapper = singleton(cls)
    with pytest.raises(ValueError) as raised:
        wrapper()
    assert raised.value is error
    assert current_instance(wrapper) is None
    instance = wrapper()
    assert len(cls.built) == 2 and cls.built[1] is instance  # type: ignore[attr-defined]
    assert wrapper() is instance


def test_call_during_own_construction_raises_instead_of_deadlocking() -> None:
    seen: list[BaseException] = []

    def init(self: Any) -> None:
        try:
            wrapper()
        except RuntimeError as exc:
            seen.append(exc)

    cls = make_class("ModOrvikEvents", init=init)
    wrapper = singleton(cls)
    instance = wrapper()
    assert [str(exc) for exc in seen] == ["ModOrvikEvents() called during its own construction"]
    assert wrapper() is instance and len(cls.built) == 1  # type: ignore[attr-defined]


def test_uncaught_reentrant_error_fails_that_construction_only() -> None:
    attempts = []

    def init(self: Any) -> None:
        attempts.append(self)
        if len(attempts) == 1:
            wrapper()

    wrapper = singleton(make_class(init=init))
    with pytest.raises(RuntimeError, match="during its own construction"):
        wrapper()
    assert current_instance(wrapper) is None
    assert wrapper() is attempts[1]


# --------------------------------------------------------------------------- threads


def call_from_threads(wrapper: Any, count: int = THREADS) -> list[Any]:
    """Calls ``wrapper`` from ``count`` threads released together; each slot holds the result
    or the exception raised. Fails instead of hanging when the threads do not finish."""
    results: list[Any] = [None] * count
    start = threading.Barrier(count)

    def run(slot: int) -> None:
        start.wait()
        try:
            results[slot] = wrapper()
        except BaseException as exc:  # noqa: BLE001  - handed to the test
            results[slot] = exc

    threads = [threading.Thread(target=run, args=(slot,), daemon=True) for slot in range(count)]
    # A thread that blocks while holding the interpreter's lock stops every thread, this one
    # too: the watchdog needs no such lock and ends the run with all stacks printed.
    faulthandler.dump_traceback_later(60, exit=True)
    try:
        for thread in threads:
            thread.start()
        deadline = time.monotonic() + 30
        for thread in threads:
            thread.join(timeout=max(0.0, deadline - time.monotonic()))
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert not any(thread.is_alive() for thread in threads), "threads never woke"
    return results


def sleeping_init(self: Any) -> None:
    time.sleep(0.2)  # releases the interpreter's lock while the others arrive


def test_concurrent_first_calls_construct_once() -> None:
    cls = make_class(init=sleeping_init)
    results = call_from_threads(singleton(cls))
    assert len(cls.built) == 1  # type: ignore[attr-defined]
    assert all(result is cls.built[0] for result in results)  # type: ignore[attr-defined]


def test_failing_first_construction_while_others_wait() -> None:
    error = OSError("settings directory vanished")
    attempts: list[Any] = []

    def init(self: Any) -> None:
        attempts.append(self)
        time.sleep(0.2)
        if len(attempts) == 1:
            raise error

    cls = make_class(init=init)
    results = call_from_threads(singleton(cls))
    failed = [result for result in results if isinstance(result, BaseException)]
    assert failed == [error] and failed[0] is error
    assert len(attempts) == 2  # one waiter rebuilt; the rest got its instance
    assert all(result is attempts[1] for result in results if result is not error)


def test_a_reentrant_call_fails_only_on_the_building_thread() -> None:
    seen: list[BaseException] = []

    def init(self: Any) -> None:
        time.sleep(0.2)
        try:
            wrapper()
        except RuntimeError as exc:
            seen.append(exc)

    cls = make_class(init=init)
    wrapper = singleton(cls)
    results = call_from_threads(wrapper, 8)
    assert len(seen) == 1 and len(cls.built) == 1  # type: ignore[attr-defined]
    assert all(result is cls.built[0] for result in results)  # type: ignore[attr-defined]


# --------------------------------------------------------------------------- replacing the instance


def test_replace_and_current_instance() -> None:
    cls: Any = make_class()
    sub = type("Sub", (cls,), {})
    wrapper = singleton(cls)
    assert current_instance(wrapper) is None
    assert cls.built == []  # current_instance never builds

    ready = cls()
    replace_instance(wrapper, ready)
    assert wrapper() is ready and current_instance(wrapper) is ready
    assert cls.built == [ready]  # the wrapper built nothing itself

    fresh = sub()
    old = weakref.ref(ready)
    del ready
    cls.built.clear()
    replace_instance(wrapper, fresh)
    assert wrapper() is fresh
    gc.collect()
    assert old() is None  # the replaced instance is let go


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda w, cls: replace_instance(w, object()), "must be an instance of"),
        (lambda w, cls: replace_instance(w, cls), "must be an instance of"),
        (lambda w, cls: replace_instance(cls, cls()), "must be a singleton wrapper"),
        (lambda w, cls: replace_instance(w), "exactly 2 arguments"),
        (lambda w, cls: current_instance(cls), "must be a singleton wrapper"),
        (lambda w, cls: current_instance(lambda: None), "must be a singleton wrapper"),
    ],
    ids=["stranger", "the-class", "not-a-wrapper", "missing-instance", "current-of-class", "current-of-function"],
)
def test_replace_and_current_instance_refuse_wrong_arguments(call: Any, message: str) -> None:
    cls = make_class()
    wrapper = singleton(cls)
    before = wrapper()
    with pytest.raises(TypeError, match=message):
        call(wrapper, cls)
    assert wrapper() is before


def test_instance_swapped_in_during_construction_wins() -> None:
    newer: list[Any] = []

    def init(self: Any) -> None:
        if not newer:
            newer.append(cls.__new__(cls))
            replace_instance(wrapper, newer[0])

    cls = make_class(init=init)
    wrapper = singleton(cls)
    assert wrapper() is newer[0] and current_instance(wrapper) is newer[0]


# --------------------------------------------------------------------------- fresh loads and collection


def load_decorators_afresh() -> types.ModuleType:
    spec = importlib.util.spec_from_file_location(DECORATORS_NAME, mod_orvik_decorators.__file__)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_module_loads_afresh_and_every_load_works() -> None:
    loads = [load_decorators_afresh() for _ in range(3)]
    assert len({id(module.singleton) for module in loads + [mod_orvik_decorators]}) == 4
    classes = [make_class() for _ in loads]
    wrappers = [module.singleton(cls) for module, cls in zip(loads, classes)]
    for wrapper, cls in zip(wrappers, classes):
        assert type(wrapper()) is cls and wrapper() is wrapper()
        wrapper.mark = cls
        assert cls.mark is cls  # type: ignore[attr-defined]
    # A wrapper of one load is understood by the calls of another.
    assert loads[0].current_instance(wrappers[1]) is wrappers[1]()
    replacement = classes[2]()
    replace_instance(wrappers[2], replacement)
    assert wrappers[2]() is replacement

    dropped = weakref.ref(loads[0].singleton)
    del loads, wrappers
    gc.collect()
    assert dropped() is None  # a load's type goes with its module


def test_wrapper_class_and_instance_are_collected_when_dropped() -> None:
    cls: Any = make_class()
    wrapper = singleton(cls)
    wrapper.itself = wrapper  # a cycle class -> wrapper -> class
    instance = wrapper()
    instance.back = wrapper  # and one through the instance
    refs = [weakref.ref(cls), weakref.ref(instance)]
    del cls, wrapper, instance
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


# --------------------------------------------------------------------------- typing


def test_stub_lets_mypy_follow_the_wrapper(tmp_path: Path) -> None:
    pytest.importorskip("mypy")
    # Lines marked "bad" must be errors and only they.
    sample = textwrap.dedent(
        """\
        from syslog_ng_mod_orvik.common.mod_orvik_decorators import (
            current_instance, replace_instance, singleton)

        class Catalogue:
            def get_event_groups(self, message_type: str) -> dict[str, list[int]]:
                return {}

        ModOrvikEvents = singleton(Catalogue)
        groups: dict[str, list[int]] = ModOrvikEvents().get_event_groups("audit")
        tables: int = ModOrvikEvents._Catalogue__tables
        ModOrvikEvents.anything = 1
        maybe: Catalogue | None = current_instance(ModOrvikEvents)
        replace_instance(ModOrvikEvents, Catalogue())
        wrapped: type[Catalogue] = ModOrvikEvents.__wrapped__
        wrong: int = ModOrvikEvents().get_event_groups("audit")  # bad
        ModOrvikEvents().get_event_groups(1)  # bad
        ModOrvikEvents("again")  # bad
        sure: Catalogue = current_instance(ModOrvikEvents)  # bad
        replace_instance(ModOrvikEvents, 3)  # bad
        """
    )
    (tmp_path / "sample.py").write_text(sample)
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", "sample.py"],
        cwd=tmp_path, capture_output=True, text=True, check=False,
    )
    errors = {int(line.split(":")[1]) for line in run.stdout.splitlines() if ": error:" in line}
    bad = {number for number, line in enumerate(sample.splitlines(), 1) if line.endswith("# bad")}
    assert errors == bad, run.stdout + run.stderr
