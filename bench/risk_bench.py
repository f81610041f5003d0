"""``backtracking_risk`` (what ``orvik-events check`` asks of every expression) on one repeated group
of 10,000 and of 80,000 alternatives: seconds per call over rounds, ``re.compile`` of the same text
beside it, and the ratio of the two sizes (8 for linear time).

``python -m bench.risk_bench [--sizes 10000 80000] [--rounds N]`` prints the figures.
"""

from __future__ import annotations

import argparse
import json
import re
import statistics
import time
from collections.abc import Sequence
from typing import Any

from syslog_ng_mod_orvik.mod_orvik_regex import backtracking_risk

from bench.report import Figure
from bench.timing import rounds_note

SIZES = (10_000, 80_000)
TARGET_RATIO = 12.0  # 80,000 alternatives against 10,000
QUICK_ROUNDS = 2
FULL_ROUNDS = 5


def group_of(size: int) -> str:
    """A repeated group whose alternatives all begin alike, as a long list of words does."""
    return "(?:" + "|".join(f"w{i}x" for i in range(size)) + ")+$"


def _span(values: list[float]) -> dict[str, Any]:
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "samples": values}


def measure(sizes: Sequence[int], rounds: int) -> dict[str, Any]:
    """Seconds per size; each round times every size, smallest first."""
    texts = {size: group_of(size) for size in sizes}
    risk: dict[int, list[float]] = {size: [] for size in sizes}
    compile_: dict[int, list[float]] = {size: [] for size in sizes}
    for _ in range(rounds):
        for size in sorted(sizes):
            start = time.perf_counter()
            backtracking_risk(texts[size])
            risk[size].append(time.perf_counter() - start)
            re.purge()
            start = time.perf_counter()
            re.compile(texts[size])
            compile_[size].append(time.perf_counter() - start)
    result: dict[str, Any] = {"risk": {str(s): _span(v) for s, v in risk.items()},
                              "re.compile": {str(s): _span(v) for s, v in compile_.items()}}
    small, large = min(sizes), max(sizes)
    if large > small:
        ratios = [b / a for a in risk[small] for b in risk[large]]
        result["ratio"] = {"sizes": [small, large], "median": statistics.median(ratios), "min": min(ratios),
                           "max": max(ratios)}
    return result


def run(quick: bool) -> dict[str, Any]:
    return measure(SIZES, QUICK_ROUNDS if quick else FULL_ROUNDS)


def rows(result: dict[str, Any]) -> list[Figure]:
    found: list[Figure] = []
    for size, span in result["risk"].items():
        peer = result["re.compile"][size]
        found.append(Figure("orvik-events check", f"backtracking_risk, a group of {int(size):,} alternatives", "s",
                            float(span["median"]), float(peer["median"]), "re.compile",
                            note=rounds_note(span)))
    span = result.get("ratio")
    if span is not None:
        small, large = span["sizes"]
        found.append(Figure("orvik-events check", f"backtracking_risk, {large:,} alternatives / {small:,}", "",
                            float(span["median"]), ratio=float(span["median"]),
                            ratio_means=f"{large // 1000}k / {small // 1000}k (linear: {large / small:g})",
                            target=("<=", TARGET_RATIO), note=f"rounds {span['min']:.1f}-{span['max']:.1f}"))
    return found


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.risk_bench", description=__doc__)
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--rounds", type=int, default=FULL_ROUNDS)
    args = parser.parse_args(argv)
    print(json.dumps(measure(args.sizes, args.rounds), indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
