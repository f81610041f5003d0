"""``orvik-events check`` on generated settings directories shaped like the packaged catalogue:
wall seconds of the whole command, as a user runs it, at each size over interleaved rounds, and
the ratio of the largest size to the one ten times smaller (10 for linear time).

``python -m bench.check_bench [--sizes 100 1000 10000 50000] [--rounds N]`` prints the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from bench.report import Figure
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import LOCAL_DIR_VARIABLE
from syslog_ng_mod_orvik.status import STATUS_FILE_VARIABLE
from bench.shaped_catalogue import SIZES, write_shaped_dir
from bench.timing import rounds_note

TARGET_RATIO = 15.0  # 10,000 events against 1,000
QUICK_ROUNDS = {100: 3, 1_000: 3, 10_000: 1}
FULL_ROUNDS = {100: 7, 1_000: 5, 10_000: 3}


def _check_seconds(folder: Path, scratch: Path) -> tuple[float, str]:
    """One run of the command: its wall seconds and its last line (the count of events and warnings)."""
    env = dict(os.environ)
    # Neither the machine's local settings nor a running syslog-ng's status change the figure.
    local = scratch / "empty-local-settings"
    local.mkdir(exist_ok=True)
    env[LOCAL_DIR_VARIABLE] = str(local)
    env[STATUS_FILE_VARIABLE] = str(scratch / "no-status-file")
    command = [sys.executable, "-m", "syslog_ng_mod_orvik", "check", "--settings-dir", str(folder), "--user-config", ""]
    start = time.perf_counter()
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    elapsed = time.perf_counter() - start
    if done.returncode not in (0, 1):
        raise RuntimeError(f"orvik-events check failed ({done.returncode}): {done.stderr.strip()[-500:]}")
    return elapsed, done.stdout.strip().splitlines()[-1]


def measure(rounds: dict[int, int], scratch: Path) -> dict[str, Any]:
    """Seconds per size; round r runs every size that has an r-th round, smallest first."""
    folders = {size: write_shaped_dir(scratch / f"shaped-{size}", size) for size in rounds}
    samples: dict[int, list[float]] = {size: [] for size in rounds}
    summary: dict[int, str] = {}
    for round_index in range(max(rounds.values())):
        for size in sorted(rounds):
            if round_index < rounds[size]:
                seconds, summary[size] = _check_seconds(folders[size], scratch)
                samples[size].append(seconds)
    result: dict[str, Any] = {"seconds": {}, "summary": {}}
    for size, values in samples.items():
        result["seconds"][str(size)] = {"median": statistics.median(values), "min": min(values),
                                        "max": max(values), "samples": values}
        result["summary"][str(size)] = summary[size]
    for small, large in ((s, s * 10) for s in sorted(rounds) if s * 10 in rounds):
        low, high = samples[small], samples[large]
        # The range of the ratio over every pairing of the two sizes' rounds.
        ratios = [b / a for a in low for b in high]
        result[f"ratio-{large}-{small}"] = {"median": statistics.median(ratios), "min": min(ratios),
                                            "max": max(ratios)}
    return result


def run(quick: bool) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="orvik-check-bench-") as scratch:
        return measure(QUICK_ROUNDS if quick else FULL_ROUNDS, Path(scratch))


def rows(result: dict[str, Any]) -> list[Figure]:
    found: list[Figure] = []
    for size, span in result["seconds"].items():
        found.append(Figure("orvik-events check", f"check, {int(size):,} generated events", "s", float(span["median"]),
                            note=f"{rounds_note(span)}; "
                                 f"{result['summary'][size]}"))
    span = result.get("ratio-10000-1000")
    if span is not None:
        found.append(Figure("orvik-events check", "check, 10,000 events / 1,000", "", float(span["median"]),
                            ratio=float(span["median"]), ratio_means="10k / 1k (linear: 10)",
                            target=("<=", TARGET_RATIO), note=f"rounds {span['min']:.1f}-{span['max']:.1f}"))
    return found


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.check_bench", description=__doc__)
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="orvik-check-bench-") as scratch:
        result = measure({size: args.rounds for size in args.sizes}, Path(scratch))
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
