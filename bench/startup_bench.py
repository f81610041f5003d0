"""Start-up from files: seconds of ``loading.load_catalogue`` on generated settings directories
shaped like the packaged one, each round in a fresh interpreter (as a daemon starts: ``re``'s
cache empty), at each size over interleaved rounds; in a full run also the package before the
large-catalogue work (bench/before_build.py), round by round beside the installed one.

``python -m bench.startup_bench [--sizes 100 1000 10000 50000] [--rounds N] [--before]`` prints
the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from bench.before_build import before_package
from bench.report import Figure
from bench.shaped_catalogue import SIZES, write_shaped_dir
from bench.timing import rounds_note

QUICK_ROUNDS = {1_000: 3, 10_000: 1}
FULL_ROUNDS = {100: 5, 1_000: 5, 10_000: 5}

_TIMED_LOAD = """
import sys, time
from syslog_ng_mod_orvik.loading import load_catalogue
start = time.perf_counter()
loaded = load_catalogue(sys.argv[1], user_file=None, local_dir=None)
print(time.perf_counter() - start, len(loaded.processed))
"""


def _load_seconds(folder: Path, package: Path | None) -> float:
    env = dict(os.environ)
    if package is not None:
        env["PYTHONPATH"] = str(package.parent)
    done = subprocess.run([sys.executable, "-c", _TIMED_LOAD, str(folder)], capture_output=True, text=True,
                          check=False, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"load_catalogue failed: {done.stderr.strip()[-500:]}")
    return float(done.stdout.split()[0])


def _span(values: list[float]) -> dict[str, Any]:
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "samples": values}


def measure(rounds: dict[int, int], scratch: Path, before: Path | None = None) -> dict[str, Any]:
    """Seconds per size (and per round the before package's, right after); None: not measured."""
    folders = {size: write_shaped_dir(scratch / f"shaped-{size}", size) for size in rounds}
    samples: dict[int, list[float]] = {size: [] for size in rounds}
    earlier: dict[int, list[float]] = {size: [] for size in rounds}
    for round_index in range(max(rounds.values())):
        for size in sorted(rounds):
            if round_index < rounds[size]:
                samples[size].append(_load_seconds(folders[size], None))
                if before is not None:
                    earlier[size].append(_load_seconds(folders[size], before))
    result: dict[str, Any] = {"seconds": {str(size): _span(values) for size, values in samples.items()}}
    if before is not None:
        result["before"] = {str(size): _span(values) for size, values in earlier.items()}
        result["after-over-before"] = {str(size): _span([a / b for a, b in zip(samples[size], earlier[size])])
                                       for size in rounds}
    return result


def run(quick: bool) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="orvik-startup-bench-") as scratch:
        return measure(QUICK_ROUNDS if quick else FULL_ROUNDS, Path(scratch), None if quick else before_package())


def rows(result: dict[str, Any]) -> list[Figure]:
    found = [Figure("start-up from files", f"load_catalogue, {int(size):,} generated events", "s",
                    float(span["median"]), note=f"{rounds_note(span)}, each in a fresh interpreter")
             for size, span in result["seconds"].items()]
    for size, span in result.get("before", {}).items():
        over = result["after-over-before"][size]
        found.append(Figure("start-up from files", f"load_catalogue, {int(size):,} generated events, after / before",
                            "", float(over["median"]), peer=float(span["median"]), peer_name="before",
                            ratio=float(over["median"]), ratio_means="after / before, per round",
                            note=f"before {rounds_note(span)}; ratios {over['min']:.2f}-{over['max']:.2f}"))
    return found


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.startup_bench", description=__doc__)
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before", action="store_true", help="also the package before the large-catalogue work")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="orvik-startup-bench-") as scratch:
        result = measure({size: args.rounds for size in args.sizes}, Path(scratch),
                         before_package() if args.before else None)
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
