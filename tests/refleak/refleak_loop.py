"""Leak loop for the native modules, meant for a debug interpreter (sys.gettotalrefcount).

Each scenario is repeated in rounds: warm-up rounds first, then measured rounds, comparing the total
reference count and the number of allocated memory blocks after each round. A scenario that grows in
every measured round, or by more than the noise allowance in all, fails the run.

    python3.N-dbg tests/refleak/refleak_loop.py [--rounds N] [--warmup N] [--repeat N]
    python3 tests/refleak/refleak_loop.py --rss 10000   # fresh loads, memory before and after
"""

from __future__ import annotations

import argparse
import array
import gc
import importlib.util
import re
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

TESTS = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TESTS))

from support.loading import StandIns, load_events  # noqa: E402
from test_reliability_hostile import (  # noqa: E402
    CONVERTOR_ANSWERS, Boom, StrangeConvertor, assert_same, event, loader,
)
from test_reliability_loading import BROKEN_RESULTS, good  # noqa: E402

from syslog_ng_mod_orvik.common.mod_orvik_decorators import current_instance, replace_instance, singleton  # noqa: E402
from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor  # noqa: E402
from syslog_ng_mod_orvik.mod_orvik_regex import BoundedPattern, backtracking_risk  # noqa: E402


def construct(settings: Callable[[], Any]) -> Any:
    events = load_events("native", StandIns(settings, singleton=singleton)).ModOrvikEvents
    instance = events()
    assert current_instance(events) is instance
    return instance


def fresh_load_and_lookups() -> None:
    instance = construct(good)
    assert instance.syslog_facility("mail") == 2 and instance.syslog_severity(key="nope") == 5
    assert instance.get_event_groups("audit")["g"][0]["filter-values"][".auditd.a2"] == ["1"]
    assert instance.get_event_groups(message_type="none") is None
    for bad in ([], {}):
        try:
            instance.get_event_groups(bad)
        except TypeError:
            pass


def failed_constructions() -> None:
    for _, result, error, _ in BROKEN_RESULTS:
        events = load_events("native", StandIns(result, singleton=singleton)).ModOrvikEvents
        try:
            events()
        except error:
            pass
        else:
            raise AssertionError(f"no {error.__name__}")
        assert current_instance(events) is None


STEP_FAILURES: list[tuple[str, Any]] = [
    ("ensure_value_list", None), ("ensure_value_list", {"filter-values": None}),
    ("ensure_value_list", {"exclude-values": {"a": 1}.items()}),
    ("process_facility", {"message-syslog-facility": ["user"]}), ("process_severity", 5),
    ("process_regular_expressions", {"filter-regular-expressions": {"a": "(", "b": "x"}}),
    ("process_regular_expressions", {"filter-regular-expressions": {"a": 5}}),
    ("process_audit_settings", {"message-type": "audit", "filter-values": 5}),
    ("process_audit_syscall", {".auditd.syscall": 5}),
    ("process_audit_a2", {".auditd.a2": 5, ".auditd.syscall": ["open"]}),
    ("process_audit_a2", {".auditd.a2": ["x"], ".auditd.syscall": 5}),
    ("process_event_settings", ({}, None)),
    ("process_settings", {"message-syslog-priority": {"a": 1}}),
]


# One module for the step scenario: fresh loads have scenarios of their own.
STEPS_MODULE: list[Any] = []


def failing_steps() -> None:
    if not STEPS_MODULE:
        STEPS_MODULE.append(load_events("native", StandIns(good, singleton=singleton)))
    events = STEPS_MODULE[0].ModOrvikEvents
    for name, argument in STEP_FAILURES:
        step = getattr(events, f"_ModOrvikEvents__{name}")
        try:
            step(*argument) if isinstance(argument, tuple) else step(argument)
        except (TypeError, AttributeError, re.error):
            pass
        else:
            raise AssertionError(name)
        for wrong in ((), (1, 2, 3), ()):
            try:
                step(*wrong, bad=1)
            except TypeError:
                pass


def hostile_cases() -> None:
    top = loader(event(message_type=("leaf", "audit"), filter_values=(
        "map", "hostile", [(("leaf", ".auditd.syscall"), ("leaf", "open")),
                           (("leaf", ".auditd.a2"), ("list", "plain", [("leaf", "O_WRONLY"), ("leaf", "")]))],
        [("contains", ("truthless", 0))])))
    assert_same(top, [], singleton)
    for answer in CONVERTOR_ANSWERS:
        assert_same(loader(event(message_type=("leaf", "audit"), filter_values=(
            "map", "plain", [(("leaf", ".auditd.syscall"), ("leaf", "openat")),
                             (("leaf", ".auditd.a2"), ("leaf", "O_WRONLY"))]))), [answer], singleton)


def singleton_and_convertor() -> None:
    class Target:
        attr = 1

    wrapper = singleton(Target)
    first = wrapper()
    replace_instance(wrapper, Target())
    assert wrapper() is not first and wrapper.attr == 1
    wrapper.other = 2
    del wrapper.other
    for bad in ((), (1,)):
        try:
            wrapper(*bad, key=1)
        except TypeError:
            pass
    try:
        replace_instance(wrapper, 5)
    except TypeError:
        pass
    convertor = ModOrvikAuditConvertor()
    for text in ("O_WRONLY|O_CREAT", "0x41|O_RDWR", "", "O_NOPE", "|", 5, "é", "O_WRONLY|" * 50):
        convertor.convert_open_flags(text)
        convertor.convert_syscall(text)
        convertor.syscall_name(text)
        convertor.open_flag_words(text)
    assert convertor.syscalls() and convertor.open_flags()


# Compiled once: re's own compilation (its cache is purged between rounds) is not what is measured.
BOUNDED_CASES: list[tuple[re.Pattern[Any], list[Any]]] = [
    (re.compile(r"^(a+)+$"), ["a" * 40 + "!", "aa", 5, b"a"]), (re.compile(r"(a)\1"), ["aa", b"a"]),
    (re.compile(rb"\w+"), [b"x", "x", bytearray(b"y")]), (re.compile(r"\N{EM DASH}|\d"), ["1", None]),
]
PLAIN = re.compile("a")


def bounded_patterns() -> None:
    for pattern, subjects in BOUNDED_CASES:
        text = pattern.pattern
        bp = BoundedPattern(pattern, 1_000)
        for subject in subjects:
            try:
                bp.search(subject)
            except TypeError:
                pass
        repr(bp), bp.fallback_reason, bp.step_limit, bp.bounded, bp.pattern
        backtracking_risk(text)
        backtracking_risk(bp.pattern)
    for bad in ((), ("a",), (PLAIN, -1), (PLAIN, "1")):
        try:
            BoundedPattern(*bad)
        except (TypeError, ValueError):
            pass
    try:
        backtracking_risk(5)  # type: ignore[arg-type]
    except TypeError:
        pass
class MatcherMessage(dict):  # type: ignore[type-arg]
    def __missing__(self, key: bytes) -> bytes:
        return b""

    def set_pri(self, pri: int) -> None:
        self[b"PRI"] = pri


class BoundedStandIn:
    def __init__(self, pattern: Any) -> None:
        self.pattern = pattern

    def search(self, subject: Any) -> Any:
        return None if len(subject) > 5 else self.pattern.search(subject) is not None


MATCHER_GROUPS = {
    "k": [{"event-id": "e", "filter-values": {"f": ["1", "a\ufffd"]}, "exclude-values": {"x": ["no"]},
           "filter-regular-expressions": {"m": re.compile("^a"), "r": re.compile(rb"\xff")},
           "message-syslog-facility": 4}],
    "k\ufffd": [{"event-id": "d", "message-syslog-priority": 3}],
}
MATCHER_MESSAGES = ({b"g": b"k", b"f": b"1", b"m": b"ab", b"r": b"\xff", b"LEVEL_NUM": b"5"},
                    {b"g": b"k\xfe", b"FACILITY_NUM": b"1"}, {b"g": b"k", b"f": b"a\xff", b"m": b"abcdefgh"},
                    {b"g": b"none"})


def ignore_report(*args: object) -> None:
    pass


def matcher_and_parse() -> None:
    from syslog_ng_mod_orvik.mod_orvik_matcher import Matcher, ParserBase

    for factory in (None, BoundedStandIn):
        matcher = Matcher(MATCHER_GROUPS, ".p.", factory, ignore_report)
        parser = ParserBase()
        parser.use(matcher, "g")
        for fields in MATCHER_MESSAGES:
            parser.parse(MatcherMessage(fields))
            matcher.match(fields, fields[b"g"])
            matcher.explain(fields, fields[b"g"])
        for bad in ({"k": [{"event-id": "e", "filter-values": "x"}]}, {"k": [{}]}, {"k": 5}):
            try:
                Matcher(bad, ".p.")
            except (ValueError, KeyError, TypeError):
                pass
        try:
            parser.parse({})  # a missing group field: the message's own KeyError
        except KeyError:
            pass
        parser.use(None, "g")


def load_afresh(module: Any) -> Any:
    spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
    assert spec is not None and spec.loader is not None
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    return fresh


def fresh_module_loads() -> None:
    # Each load's types live in its module state: a wrapper or matcher of one load is taken by
    # the calls of another, and the load goes with its last object.
    from syslog_ng_mod_orvik.common import mod_orvik_decorators
    from syslog_ng_mod_orvik import mod_orvik_matcher

    decorators = load_afresh(mod_orvik_decorators)

    class Target:
        pass

    wrapper = decorators.singleton(Target)
    assert current_instance(wrapper) is None and wrapper() is current_instance(wrapper)
    matchers = load_afresh(mod_orvik_matcher)
    parser = mod_orvik_matcher.ParserBase()
    parser.use(matchers.Matcher(MATCHER_GROUPS, ".p."), "g")
    try:
        parser.use(matchers.ParserBase(), "g")
    except TypeError:
        pass


LINE_READER_AUDIT = [b"type=SYSCALL msg=audit(1.1:1): arch=c000003e comm=\"x\" a0=2F746D702F7820 key=(null)",
                     b"type=PROCTITLE msg=audit(1.1:2): proctitle=746F756368002F6574632F78 x='a b' y=\"open",
                     b"node=h type=PATH msg=audit(1.1:3): name=\"a\\\"b\" q=1 q=2 =3"]
LINE_READER_SYSLOG = [b"<38>Nov 14 22:13:20 web1 sshd[2101]: Failed password", b"<13>123: Nov 14 2026 22:13:20 fe80::1 p[1 2]: z",
                      b"<3>[ 1.0] kernel line", b"<99999>2026-11-14T22:13:20.5+01:00 h p: y", b"<abc>x", b"no priority"]


def line_readers() -> None:
    from syslog_ng_mod_orvik.mod_orvik_audit_record import fields as audit_fields
    from syslog_ng_mod_orvik.mod_orvik_syslog_line import fields as syslog_fields, read_lines

    for line in LINE_READER_AUDIT:
        audit_fields(line, b"h")
    for line in LINE_READER_SYSLOG:
        for transport in (False, True):
            for keeps in (False, True):
                syslog_fields(line, b"h", transport, keeps)
    block = [b"Nov 14 22:13:20 web1 sshd[1]: x", *LINE_READER_SYSLOG, b"Nov 14 22:13:20 web1 cron: y"]
    for start in range(len(block)):
        for groups in (None, frozenset({b"sshd"})):
            read_lines(block, start, b"h", start % 2 == 1, start % 3 == 0, groups)
    for bad_block in (([b"<1>x", "<1>y"], 0), ([b"<1>x"], -1)):
        try:
            read_lines(*bad_block, b"h", False, False, None)
        except (TypeError, ValueError):
            pass
    for bad in ((), (b"x", "h"), (b"x", b"h", 1, True)):
        for reader in (audit_fields, syslog_fields):
            try:
                reader(*bad)  # type: ignore[operator]
            except TypeError:
                pass


def audit_join() -> None:
    from syslog_ng_mod_orvik.mod_orvik_audit_join import Join

    join = Join([b"SYSCALL", b"PATH", b"PROCTITLE"], [b"PROCTITLE"], 3)
    for number, line in enumerate(LINE_READER_AUDIT + [b"type=USER_CMD msg=audit(1.1:4): x=1", b"no record",
                                                       b"type=PROCTITLE msg=audit(1.1:1): x",
                                                       b"type=SYSCALL msg=audit(99.1:5): x"]):
        join.add(line, number)
    join.flush()
    # Events left open when the object goes.
    Join([b"SYSCALL"], [], 128).add(LINE_READER_AUDIT[0], 1)
    for bad in (([b"x"], [1], 1), ([], [], "x"), (2, [], 1), ([], [], 0)):
        try:
            Join(*bad)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            pass
    try:
        join.add("x", 1)  # type: ignore[arg-type]
    except TypeError:
        pass


SCENARIOS: dict[str, Callable[[], None]] = {
    "fresh load, construction, lookups": fresh_load_and_lookups,
    "failed constructions (every row of the load's failure table)": failed_constructions,
    "failing steps and argument errors": failing_steps,
    "hostile settings and convertor answers": hostile_cases,
    "singleton and convertor": singleton_and_convertor,
    "bounded patterns": bounded_patterns,
    "matcher, match, explain and parse": matcher_and_parse,
    "audit record and syslog line readers": line_readers,
    "fresh loads of the decorators and the matcher": fresh_module_loads,
    "audit join": audit_join,
}


def settle() -> None:
    gc.collect()
    re.purge()


def warm_up(scenario: Callable[[], None], warmup: int, repeat: int) -> None:
    """``warmup`` rounds, then more until three rounds in a row allocate no block: the first
    calls fill the interpreter's own caches, which stop growing after a number of calls that
    varies from run to run. A leak never stops, so it runs to the cap and is measured anyway."""
    for _ in range(warmup):
        for _ in range(repeat):
            scenario()
    still = 0
    for _ in range(10 * warmup):
        settle()
        before = sys.getallocatedblocks()
        for _ in range(repeat):
            scenario()
        settle()
        still = still + 1 if sys.getallocatedblocks() <= before else 0
        if still == 3:
            return


def measure(name: str, scenario: Callable[[], None], warmup: int, rounds: int, repeat: int) -> bool:
    warm_up(scenario, warmup, repeat)
    # Preallocated C arrays: recording a count creates no object that the next count would see.
    ref_counts = array.array("q", bytes(8 * (rounds + 1)))
    block_counts = array.array("q", bytes(8 * (rounds + 1)))
    settle()
    ref_counts[0], block_counts[0] = sys.gettotalrefcount(), sys.getallocatedblocks()
    for i in range(1, rounds + 1):
        for _ in range(repeat):
            scenario()
        settle()
        ref_counts[i], block_counts[i] = sys.gettotalrefcount(), sys.getallocatedblocks()
    refs = [ref_counts[i] - ref_counts[i - 1] for i in range(1, rounds + 1)]
    blocks = [block_counts[i] - block_counts[i - 1] for i in range(1, rounds + 1)]
    # As the interpreter's own leak hunt does: growth in every round is a leak; so is, on average,
    # half a reference or one memory block per repetition (block counts jitter by a few dozen).
    leaked = (all(d >= 1 for d in refs) or 2 * sum(refs) >= rounds * repeat
              or all(d >= 1 for d in blocks) or sum(blocks) >= rounds * repeat)
    print(f"{'LEAK' if leaked else 'ok  '} {name}: {rounds} rounds of {repeat} after {warmup} warm-up; "
          f"refs {refs} blocks {blocks}", flush=True)
    return not leaked


def rss_kib() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def rss_loop(loads: int) -> bool:
    def once() -> None:
        module = load_events("native", StandIns(good, singleton=singleton))
        assert module.ModOrvikEvents().syslog_facility("mail") == 2

    # The allocator's pools and arenas grow to their working size over the first tens of thousands
    # of loads (about 2-3 MiB, in steps of whole arenas), so resident memory is reported after a
    # warm-up; the live objects (allocated blocks) are what must not grow at all.
    for _ in range(loads):
        once()
    gc.collect()
    before, blocks_before = rss_kib(), sys.getallocatedblocks()
    for _ in range(loads):
        once()
    gc.collect()
    after, blocks_after = rss_kib(), sys.getallocatedblocks()
    flat = blocks_after - blocks_before < 100 and after - before < 4096
    print(f"{'ok  ' if flat else 'GROWS'} {loads} fresh loads with a construction each, after as many to warm up: "
          f"RSS {before} KiB before, {after} KiB after ({after - before:+d} KiB); "
          f"allocated blocks {blocks_before} before, {blocks_after} after ({blocks_after - blocks_before:+d})",
          flush=True)
    return flat


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--warmup", type=int, default=10)
    # 3.13's total reference count, like the block count, wanders by a few dozen as the
    # interpreter's caches fill and empty on fresh loads; over 16 rounds a count that only
    # wanders stays under the allowance, while a leak of one per repetition still passes it.
    parser.add_argument("--rounds", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--rss", type=int, metavar="LOADS", help="only the fresh-load memory check")
    args = parser.parse_args()
    if args.rss:
        return 0 if rss_loop(args.rss) else 1
    if not hasattr(sys, "gettotalrefcount"):
        print("a debug interpreter is needed (sys.gettotalrefcount)", file=sys.stderr)
        return 2
    assert Boom  # imported for the hostile cases' exceptions
    results = [measure(name, scenario, args.warmup, args.rounds, args.repeat) for name, scenario in SCENARIOS.items()]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
