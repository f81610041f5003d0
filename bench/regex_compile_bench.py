"""``python -m bench.regex_compile_bench [--quick] [--before REV]``: compiling for the bounded matcher.

For each hostile pattern, the seconds ``BoundedPattern(pattern)`` takes (a refusal included)
against ``re.compile``'s own, and how far the compile raises the process's peak memory, for this
tree's build ("after") and for the build of another revision ("before": the last one before the
compile was bounded, unless ``--before`` names one; bench/before_build.py builds it), each pattern
in a fresh interpreter. Target: no compile more
than 10x ``re.compile``'s. One row times a search instead: a class of 20,000 case-insensitive
ranges past U+FFFF, whose ranges a search once tested one by one for every character.

``rows(quick)`` gives the rows of the bench's table.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import re
import resource
import statistics
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass
from pathlib import Path
from types import ModuleType
from typing import Any

import syslog_ng_mod_orvik

from bench.before_build import before_package
from bench.report import Figure, table

REPO = Path(__file__).resolve().parent.parent
# The last commit of main before compiling was bounded by the pattern's size.
BEFORE_BOUNDED_COMPILE = "8e337a6666b5fe1cdc225dd9cd04aed06f6fe16c"
TARGET_RATIO = 10.0
GROUP = "regex engine: compile"
# A build's compiles stop taking rounds once they have taken this long (the before build's take
# seconds each); a child that takes longer than the timeout is reported as such.
ROUNDS_SECONDS = 10.0
CHILD_TIMEOUT = 600


def wide_class(count: int, start: int = 0x100) -> str:
    """A set of ``count`` separate characters (none next to another), from ``start`` up."""
    return "[" + "".join(chr(start + 2 * i) for i in range(count)) + "]"


def beyond_ranges(count: int) -> str:
    """``count`` two-character ranges past U+FFFF, where re's case-insensitive bitmap stops."""
    return "".join(f"\\U{0x10000 + 3 * i:08x}-\\U{0x10000 + 3 * i + 1:08x}" for i in range(count))


def packaged() -> list[str]:
    texts: list[str] = []
    for path in sorted((Path(syslog_ng_mod_orvik.__file__).parent / "catalogue").glob("*.toml")):
        for event in tomllib.loads(path.read_text()).values():
            if isinstance(event, dict):
                texts.extend(str(text) for text in (event.get("filter-regular-expressions") or {}).values())
    return texts


@dataclass(frozen=True)
class Case:
    texts: tuple[str, ...]
    subject: str | None = None  # when the row times one search of it rather than the compile


def cases() -> dict[str, Case]:
    return {
        "case-insensitive BMP class repeated 2,000 times": Case((r"(?i)(?:[\x00-\uffff]x){2000}",)),
        "20 kB class repeated 5,000 times": Case((f"(?:{wide_class(10_000)}x){{5000}}",)),
        "a group of nothing repeated 4,000,000,000 times": Case((r"a(?:){4000000000}b",)),
        "40,000 one-character alternatives": Case(("|".join(chr(0x100 + 2 * i) for i in range(40_000)),)),
        "a set of one range written 20,000 times": Case(("[" + r"\u0100-\u0110" * 20_000 + "]",)),
        "three alternatives sharing a 5,000-character prefix": Case(
            ("|".join("a" * 5000 + tail for tail in "bcd"),)),
        "20,000 case-insensitive ranges past U+FFFF": Case(("(?i)[" + beyond_ranges(20_000) + "]",)),
        "refused: a group repeated 60,000 times": Case((r"(?:ab){60000}",)),
        "refused: nested repeats, 400 of 400": Case((r"(?:(?:a|bc){400}x){400}",)),
        "refused: twenty different sets of 27,000 characters": Case(
            ("".join(wide_class(27_000, 0x100 + k) + "x" for k in range(20)),)),
        "the packaged expressions, all together": Case(tuple(packaged())),
        "search: 20,000 case-insensitive ranges past U+FFFF, 64 kB line": Case(
            ("(?i)[" + beyond_ranges(20_000) + "]",), "\u0400" * 65536),
    }


# --------------------------------------------------------------------------- one build, one pattern


def regex_module(path: str) -> ModuleType:
    """The installed module, or a build of it at ``path`` under the same name."""
    if path == "installed":
        return importlib.import_module("syslog_ng_mod_orvik.mod_orvik_regex")
    spec = importlib.util.spec_from_file_location("syslog_ng_mod_orvik.mod_orvik_regex", path)
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def timed_rounds(call: Any, rounds: int) -> list[float]:
    samples: list[float] = []
    while len(samples) < rounds and sum(samples) < ROUNDS_SECONDS:
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return samples


def child(name: str, module_path: str, rounds: int) -> dict[str, Any]:
    """Times re and the build at ``module_path`` on one case, in this (fresh) interpreter."""
    module = regex_module(module_path)
    case = cases()[name]

    def compile_re() -> list[re.Pattern[str]]:
        re.purge()
        return [re.compile(text) for text in case.texts]

    patterns = compile_re()
    outcome: list[str] = []

    def compile_ours() -> list[Any]:
        outcome.clear()
        made = []
        for pattern in patterns:
            try:
                made.append(module.BoundedPattern(pattern))
                outcome.append("bounded" if made[-1].bounded else "left to re")
            except ValueError as error:  # PatternTooLarge
                outcome.append(f"refused ({str(error).split(': ', 1)[-1]})")
        return made

    re_seconds = timed_rounds(compile_re, rounds)
    before = peak_kib()
    ours_seconds = timed_rounds(compile_ours, rounds)
    result: dict[str, Any] = {"re": re_seconds, "ours": ours_seconds, "peak-rise-kib": peak_kib() - before,
                              "outcome": sorted(set(outcome))}
    if case.subject is not None:
        bp, subject = module.BoundedPattern(patterns[0]), case.subject
        result["search-re"] = timed_rounds(lambda: patterns[0].search(subject), rounds)
        result["search-ours"] = timed_rounds(lambda: bp.search(subject), rounds)
        result["answer"] = [bp.search(subject), patterns[0].search(subject) is not None]
    return result


def run_child(name: str, module_path: str, rounds: int) -> dict[str, Any]:
    command = [sys.executable, "-m", "bench.regex_compile_bench", "--child", name, "--module", module_path,
               "--rounds", str(rounds)]
    try:
        done = subprocess.run(command, cwd=REPO, capture_output=True, text=True, timeout=CHILD_TIMEOUT, check=False)
    except subprocess.TimeoutExpired:
        return {"failed": f"no answer in {CHILD_TIMEOUT} s"}
    if done.returncode != 0:
        return {"failed": f"exit {done.returncode}: {done.stderr.strip()[-300:]}"}
    result: dict[str, Any] = json.loads(done.stdout)
    return result


# --------------------------------------------------------------------------- the revision before


def revision_build(revision: str) -> Path:
    """mod_orvik_regex as ``revision`` builds it, for this interpreter (bench/before_build.py)."""
    return sorted(before_package(revision).glob("mod_orvik_regex*.so"))[0]


# --------------------------------------------------------------------------- figures


def measure(quick: bool, before: str) -> dict[str, Any]:
    rounds = 3 if quick else 7
    result: dict[str, Any] = {"before-revision": before, "rounds": rounds, "cases": {}}
    try:
        before_path: str | None = str(revision_build(before))
    except (subprocess.CalledProcessError, OSError, IndexError) as error:
        before_path = None
        result["before-failed"] = f"{type(error).__name__}: {error}"
    for name in cases():
        figures = {"after": run_child(name, "installed", rounds)}
        if before_path is not None:
            figures["before"] = run_child(name, before_path, rounds)
        result["cases"][name] = figures
    return result


def _median(samples: list[float]) -> float:
    return statistics.median(samples)


def _side(figures: dict[str, Any], key: str) -> str:
    if "failed" in figures:
        return f"failed: {figures['failed']}"
    seconds = figures[key]
    spread = f"{min(seconds) * 1e3:.2f}-{max(seconds) * 1e3:.2f} ms" if len(seconds) > 1 else "1 round"
    return (f"{_median(seconds) * 1e3:.2f} ms ({spread}), peak +{figures['peak-rise-kib'] / 1024:.0f} MiB, "
            f"{'; '.join(figures['outcome'])}")


def rows_of(result: dict[str, Any]) -> list[Figure]:
    found: list[Figure] = []
    for name, figures in result["cases"].items():
        after = figures["after"]
        before = figures.get("before", {"failed": result.get("before-failed", "not measured")})
        searching = name.startswith("search:")
        ours, theirs = ("search-ours", "search-re") if searching else ("ours", "re")
        if "failed" in after:
            found.append(Figure(GROUP, name, "s", None, note=f"after: failed: {after['failed']}"))
            continue
        native, peer = _median(after[ours]), _median(after[theirs])
        note = f"before ({result['before-revision']}): {_side(before, ours)}; after: {_side(after, ours)}"
        if searching:
            note += f"; answers (ours, re's) {after['answer']}"
        # rounds of the two are taken one after the other in the same interpreter
        ratio = statistics.median(a / b for a, b in zip(after[ours], after[theirs]))
        found.append(Figure(GROUP, name, "s", native, peer, "re.search" if searching else "re.compile",
                            ratio, "ours / re's", None if searching else ("<=", TARGET_RATIO), note=note))
    return found


def rows(quick: bool) -> tuple[list[Figure], dict[str, Any]]:
    result = measure(quick, BEFORE_BOUNDED_COMPILE)
    return rows_of(result), result


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.regex_compile_bench", description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--before", default=BEFORE_BOUNDED_COMPILE,
                        help="the revision to compare with (default: the last before the bounded compile)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--module", default="installed", help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=7, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(child(args.child, args.module, args.rounds)))
        return 0
    result = measure(args.quick, args.before)
    print(table(rows_of(result)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
