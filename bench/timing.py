"""Timing primitives: the load pass, per-call statements and allocated bytes, peers interleaved."""

from __future__ import annotations

import gc
import statistics
import time
import timeit
import tracemalloc
from collections.abc import Callable, Sequence
from typing import Any

from bench.builds import FEEDER, Build
from bench.inputs import Catalogue, fresh_copy


def median(samples: Sequence[float]) -> float:
    return statistics.median(samples)


def rounds_note(span: dict[str, Any]) -> str:
    """A timed span's rounds for a figure's note: its one time, or the range over its rounds."""
    count = len(span["samples"])
    if count == 1:
        return f"{span['median']:.2f} s, 1 round"
    return f"rounds {span['min']:.2f}-{span['max']:.2f} s, {count} rounds"


def _rotations(count: int, round_index: int) -> list[int]:
    """Who goes first changes every round, so no peer always runs on a cold or warm cache."""
    return [(round_index + n) % count for n in range(count)]


def load_once(build: Build, catalogue: Catalogue) -> Any:
    """One untimed construction of a bare instance from a fresh copy (warm-up, checks)."""
    FEEDER.put(fresh_copy(catalogue))
    obj = build.cls.__new__(build.cls)
    build.cls.__init__(obj)
    return obj


Subject = tuple[str, Build, Catalogue]  # a label, the build and the catalogue it loads


def load_pass(subjects: Sequence[Subject], rounds: int) -> dict[str, list[float]]:
    """Seconds per construction of each subject, ``rounds`` samples each, interleaved round by round.

    Only ``cls.__init__(obj)`` is timed: the fresh copy and ``__new__`` are not. The collector is
    off for the whole batch and every instance is kept until the batch ends, so neither a
    collection nor the freeing of an earlier round's index lands in a sample.
    """
    samples: dict[str, list[float]] = {label: [] for label, _, _ in subjects}
    kept: list[Any] = []
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    clock = time.perf_counter
    try:
        for round_index in range(rounds):
            for position in _rotations(len(subjects), round_index):
                label, build, catalogue = subjects[position]
                FEEDER.put(fresh_copy(catalogue))
                obj = build.cls.__new__(build.cls)
                init = build.cls.__init__
                start = clock()
                init(obj)
                elapsed = clock() - start
                kept.append(obj)
                samples[label].append(elapsed)
    finally:
        FEEDER.clear()
        kept.clear()
        if was_enabled:
            gc.enable()
        gc.collect()
    return samples


def paired_ratio(numerator: Sequence[float], denominator: Sequence[float]) -> float:
    """The median of the per-round ratios: samples of one round ran side by side, so a change of
    machine load between rounds cancels out."""
    return median([a / b for a, b in zip(numerator, denominator, strict=True)])


def per_call(statements: Sequence[tuple[str, str, dict[str, Any]]], rounds: int, number: int) -> dict[str, list[float]]:
    """Seconds per execution of each (name, statement, namespace), as ``timeit`` runs it,
    interleaved round by round."""
    timers = [(name, timeit.Timer(stmt, globals=namespace)) for name, stmt, namespace in statements]
    samples: dict[str, list[float]] = {name: [] for name, _ in timers}
    for name, timer in timers:
        timer.timeit(number // 10 or 1)  # warm-up: specialisation, caches
    for round_index in range(rounds):
        for position in _rotations(len(timers), round_index):
            name, timer = timers[position]
            samples[name].append(timer.timeit(number) / number)
    return samples


def allocated_bytes(build: Build, catalogue: Catalogue) -> tuple[int, int]:
    """(bytes still allocated after, peak bytes during) one construction, traced by tracemalloc.
    The fresh copy is made before tracing starts."""
    FEEDER.put(fresh_copy(catalogue))
    obj = build.cls.__new__(build.cls)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        build.cls.__init__(obj)
        after, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del obj
    return after - before, peak - before


def startup(parse: Callable[[], Catalogue], build: Build | None, rounds: int) -> dict[str, list[float]]:
    """Seconds of the loader's parsing and of the module's processing of what it parsed, round by
    round, as a start-up runs them: the collector in its usual state, the parsed catalogue loaded
    as it is (it is fresh). Each round's objects are freed, untimed, before the next round."""
    samples: dict[str, list[float]] = {"parse": [], "process": []}
    clock = time.perf_counter
    for _ in range(rounds):
        gc.collect()
        start = clock()
        catalogue = parse()
        samples["parse"].append(clock() - start)
        if build is None:
            continue
        FEEDER.put(catalogue)
        obj = build.cls.__new__(build.cls)
        init = build.cls.__init__
        start = clock()
        init(obj)
        samples["process"].append(clock() - start)
        del obj, catalogue
    FEEDER.clear()
    return samples
