"""Threads: the first construction happens once however many threads ask, and readers see whole results."""

from __future__ import annotations

import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import pytest

from support.loading import StandIns, load_events

decorators = pytest.importorskip("syslog_ng_mod_orvik.common.mod_orvik_decorators")
if not hasattr(decorators, "singleton"):
    pytest.skip("the native decorator is not built", allow_module_level=True)

THREADS = 32


def catalogue(count: int) -> dict[str, dict[str, Any]]:
    """`count` audit and syslog events in a few groups each."""
    return {
        f"e{i}": {"enabled": "1", "message-type": "audit" if i % 2 else "syslog",
                  "message-group-values": [f"g{i % 5}", "all"], "message-syslog-facility": "authpriv",
                  "message-syslog-priority": "warning",
                  "filter-values": {".auditd.syscall": "openat", ".auditd.a2": "O_WRONLY"}}
        for i in range(count)
    }


def run_together(count: int, target: Callable[[int], Any]) -> list[Any]:
    """Runs `target(i)` on `count` threads released at once; returns each result or exception."""
    barrier = threading.Barrier(count)
    results: list[Any] = [None] * count

    def body(i: int) -> None:
        barrier.wait()
        try:
            results[i] = target(i)
        except BaseException as error:  # noqa: BLE001 - reported to the test
            results[i] = error

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


@pytest.fixture(autouse=True)
def quick_switches() -> Any:
    """Threads trade the interpreter's lock often, so constructions overlap as much as they can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


class SlowLoader:
    """Settings that take a while to read, with the interpreter's lock released meanwhile."""

    def __init__(self, fail_first: bool = False) -> None:
        self.calls = 0
        self.fail_first = fail_first

    def __call__(self) -> dict[str, dict[str, Any]]:
        self.calls += 1
        call = self.calls
        time.sleep(0.05)
        if self.fail_first and call == 1:
            raise OSError("settings unreadable")
        return catalogue(20)


@pytest.mark.parametrize("sleeps", [False, True], ids=["holding-the-lock", "sleeping-loader"])
def test_concurrent_first_calls_construct_once(sleeps: bool) -> None:
    loader = SlowLoader() if sleeps else None
    standins = StandIns(loader or (lambda: catalogue(2000)), singleton=decorators.singleton)
    module = load_events("native", standins)
    results = run_together(THREADS, lambda i: module.ModOrvikEvents())
    instance = decorators.current_instance(module.ModOrvikEvents)
    assert instance is not None and all(r is instance for r in results)
    assert standins.loads == 1
    assert len(instance.get_event_groups("audit")["all"]) == (10 if sleeps else 1000)


def test_a_failed_first_construction_is_retried_once_by_a_waiter() -> None:
    loader = SlowLoader(fail_first=True)
    standins = StandIns(loader, singleton=decorators.singleton)
    module = load_events("native", standins)
    results = run_together(THREADS, lambda i: module.ModOrvikEvents())
    errors = [r for r in results if isinstance(r, BaseException)]
    instances = {id(r) for r in results if not isinstance(r, BaseException)}
    assert [type(e) for e in errors] == [OSError] and str(errors[0]) == "settings unreadable"
    assert len(instances) == 1 and standins.loads == 2
    assert decorators.current_instance(module.ModOrvikEvents) is not None


def test_readers_see_whole_results_while_fresh_copies_are_built() -> None:
    module = load_events("native", StandIns(lambda: catalogue(200), singleton=decorators.singleton))
    instance = module.ModOrvikEvents()
    expected_groups = {f"g{i}" for i in range(5)} | {"all"}
    loading = threading.Lock()  # the stand-in siblings sit in sys.modules only while one module executes

    def reader() -> int:
        checked = 0
        for _ in range(300):
            groups = instance.get_event_groups("audit")
            assert set(groups) == expected_groups and len(groups["all"]) == 100
            event = groups["all"][7]
            assert event["message-syslog-facility"] == 10 and event["message-syslog-priority"] == 4
            assert event["filter-values"][".auditd.a2"] == ["1"]
            assert instance.syslog_facility("local7") == 23 and instance.syslog_severity("nope") == 5
            assert instance.get_event_groups("nothing") is None
            checked += 1
        return checked

    def builder() -> int:
        built = 0
        for _ in range(15):
            with loading:
                fresh = load_events("native", StandIns(lambda: catalogue(200), singleton=decorators.singleton))
            copy = fresh.ModOrvikEvents()
            assert len(copy.get_event_groups("syslog")["all"]) == 100
            built += 1
        return built

    results = run_together(16 + 4, lambda i: reader() if i < 16 else builder())
    assert results == [300] * 16 + [15] * 4
