"""``python -m bench [--quick]``: every figure of the native catalogue against its peers, in one run.

Prints the table and writes bench/results.json.
"""

from __future__ import annotations

import argparse
import datetime
import platform
import sys
import tempfile
from pathlib import Path
from typing import Any

from bench import figures
from bench.builds import Build, make_build, native_path, real_siblings, REFERENCE_PATH
from bench.report import Figure, table, write_json

RESULTS = Path(__file__).resolve().parent / "results.json"


def load_builds(notes: list[str]) -> list[Build]:
    """native, reference and cython, whichever can be built; what cannot is said in ``notes``."""
    try:
        siblings = real_siblings()
    except ImportError as error:
        notes.append(f"FAULT: a sibling module of the package is missing: {error}")
        return []
    builds: list[Build] = []
    makers: list[tuple[str, Any]] = [("native", native_path), ("reference", lambda: REFERENCE_PATH)]

    def cython_path() -> Path:
        from bench.cython_build import build

        return build()

    makers.append(("cython", cython_path))
    for name, path in makers:
        try:
            builds.append(make_build(name, path(), siblings))
        except Exception as error:  # a missing build is reported, the others are still measured
            notes.append(f"FAULT: the {name} build is unavailable: {type(error).__name__}: {error}")
    return builds


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench", description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for CI (about a minute)")
    parser.add_argument("--output", type=Path, default=RESULTS, help="where to write the JSON results")
    args = parser.parse_args(argv)

    notes: list[str] = []
    builds = load_builds(notes)
    for note in notes:
        print(f"note: {note}", file=sys.stderr)
    plan = figures.Plan.quick() if args.quick else figures.Plan.full()
    rows: list[Figure] = []
    raw: dict[str, Any] = {}
    with tempfile.TemporaryDirectory(prefix="orvik-bench-") as scratch:
        figures.measure_all(builds, plan, Path(scratch), rows, raw, notes)

    print(table(rows))
    if notes:
        print("\nrun notes:\n" + "\n".join(f"  - {note}" for note in notes))
    meta = {
        "when": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": sys.version, "machine": platform.machine(), "platform": platform.platform(),
        "quick": args.quick, "builds": [build.name for build in builds], "notes": notes,
        "plan": vars(plan),
    }
    write_json(args.output, meta, rows, raw)
    print(f"\nresults written to {args.output}")
    return 1 if any(note.startswith("FAULT") for note in notes) else 0


if __name__ == "__main__":
    sys.exit(main())
