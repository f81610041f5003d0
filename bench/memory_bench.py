"""What the README's two parsers keep of a catalogue: each size in a fresh interpreter that starts
the audit and the syslog parser as syslog-ng does (``init`` with their options, one after the
other), on generated catalogues shaped like the packaged one.

Per size: the process's RSS growth over the two inits, the bytes the interpreter's allocator
still holds for objects (tracemalloc, in a second run, since tracing itself costs memory) and the
allocation sites that hold most; between sizes, the growth per event.  With ``--before`` also the
package before the large-catalogue work (bench/before_build.py).

``python -m bench.memory_bench [--sizes 1000 10000] [--before] [--sites N]`` prints the figures.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from bench.before_build import before_package
from bench.shaped_catalogue import write_shaped_dir

SIZES = (1_000, 10_000)
TARGET_BYTES_PER_EVENT = 5 * 1024

_STARTED = """
import gc, json, os, sys, tracemalloc
traced = sys.argv[2] == "traced"
def rss():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmRSS:"))
from syslog_ng_mod_orvik.parser import OrvikEventParser
base = rss()
if traced:
    tracemalloc.start(1)
parsers = [OrvikEventParser(), OrvikEventParser()]
for parser, (kind, field) in zip(parsers, (("audit", ".auditd.key"), ("syslog", "PROGRAM"))):
    assert parser.init({"message_type": kind, "group_field": field}), kind
gc.collect()
result = {"rss-growth": rss() - base}
if traced:
    snapshot = tracemalloc.take_snapshot()
    sites = snapshot.statistics("lineno")
    result["traced"] = sum(site.size for site in sites)
    result["sites"] = [[str(site.traceback[0]), site.size, site.count] for site in sites[:int(sys.argv[3])]]
print(json.dumps(result))
"""


def _started(settings: Path, package: Path | None, scratch: Path, traced: bool, sites: int) -> dict[str, Any]:
    env = {**os.environ, "ORVIK_EVENT_SETTINGS_DIR": str(settings), "ORVIK_SYSLOG_CONF": "",
           "ORVIK_LOCAL_SETTINGS_DIR": "", "ORVIK_STATE_DIR": str(scratch / "state"),
           "ORVIK_STATUS_FILE": str(scratch / "status.json")}
    if package is not None:
        env["PYTHONPATH"] = str(package.parent)
    done = subprocess.run([sys.executable, "-c", _STARTED, str(settings), "traced" if traced else "rss", str(sites)],
                          capture_output=True, text=True, check=False, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"the parsers did not start: {done.stderr.strip()[-500:]}")
    result: dict[str, Any] = json.loads(done.stdout)
    return result


def measure(sizes: Sequence[int], packages: dict[str, Path | None], scratch: Path, sites: int) -> dict[str, Any]:
    folders = {size: write_shaped_dir(scratch / f"shaped-{size}", size) for size in sizes}
    result: dict[str, Any] = {}
    for name, package in packages.items():
        figures: dict[str, Any] = {}
        for size in sizes:
            found = _started(folders[size], package, scratch / f"{name}-{size}", False, sites)
            found.update({k: v for k, v in _started(folders[size], package, scratch / f"{name}-{size}-traced", True,
                                                   sites).items() if k != "rss-growth"})
            figures[str(size)] = found
        if len(sizes) > 1:
            low, high = sorted(sizes)[-2:]
            figures["per-event"] = {
                "between": [low, high],
                "rss": (figures[str(high)]["rss-growth"] - figures[str(low)]["rss-growth"]) / (high - low),
                "traced": (figures[str(high)]["traced"] - figures[str(low)]["traced"]) / (high - low),
                "target": TARGET_BYTES_PER_EVENT,
            }
        result[name] = figures
    return result


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.memory_bench", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", type=int, nargs="+", default=list(SIZES))
    parser.add_argument("--before", action="store_true", help="also the package before the large-catalogue work")
    parser.add_argument("--sites", type=int, default=12, help="allocation sites to list per size")
    args = parser.parse_args(argv)
    packages: dict[str, Path | None] = {"after": None}
    if args.before:
        packages["before"] = before_package()
    with tempfile.TemporaryDirectory(prefix="orvik-memory-bench-") as scratch:
        print(json.dumps(measure(args.sizes, packages, Path(scratch), args.sites), indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
