"""``python -m bench.profile``: the load pass alone, in a loop, for a native profiler.

Every fresh copy of the catalogue is made before the loop starts, so the loop holds nothing but
constructions. For example:

    mkfifo /tmp/perf-ctl /tmp/perf-ack
    perf record -g -D -1 --control fifo:/tmp/perf-ctl,/tmp/perf-ack -- \
        python -m bench.profile --size 10000 --loops 30 --perf-control /tmp/perf-ctl,/tmp/perf-ack
    perf report --no-children
    valgrind --tool=callgrind --instr-atstart=no python -m bench.profile --size 10000 --loops 2 --callgrind
    callgrind_annotate --inclusive=yes callgrind.out.*

Function names of the package's modules need an unstripped install:
``pip install --no-build-isolation -C install.strip=false .``
"""

from __future__ import annotations

import argparse
import gc
import os
import subprocess
import sys
import time
from pathlib import Path

from bench.builds import FEEDER, REFERENCE_PATH, make_build, native_path, real_siblings
from bench.inputs import fresh_copy, synthetic_catalogue


class PerfControl:
    """Switches ``perf record -D -1 --control fifo:CTL,ACK`` on and off around the loop."""

    def __init__(self, fifos: str | None) -> None:
        ctl, _, ack = (fifos or "").partition(",")
        self.ctl: str | None = ctl or None
        self.ack: str | None = ack or None

    def send(self, command: str) -> None:
        if self.ctl is None or self.ack is None:
            return
        with open(self.ctl, "w", encoding="ascii") as ctl:
            ctl.write(command + "\n")
        with open(self.ack, encoding="ascii") as ack:
            ack.readline()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.profile", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=10_000, help="events in the synthetic catalogue")
    parser.add_argument("--loops", type=int, default=20, help="constructions to run")
    parser.add_argument("--impl", choices=("native", "reference", "cython"), default="native")
    parser.add_argument("--perf-control", metavar="CTL,ACK",
                        help="perf's control and ack fifos: the recording covers the loop only")
    parser.add_argument("--callgrind", action="store_true",
                        help="switch callgrind's instrumentation on for the loop only")
    args = parser.parse_args(argv)

    if args.impl == "cython":
        from bench.cython_build import build

        path: Path = build()
    else:
        path = native_path() if args.impl == "native" else REFERENCE_PATH
    target = make_build(args.impl, path, real_siblings())
    gc.disable()
    catalogue = synthetic_catalogue(args.size)
    copies = [fresh_copy(catalogue) for _ in range(args.loops + 1)]
    instances = [target.cls.__new__(target.cls) for _ in copies]
    FEEDER.put(copies.pop())
    target.cls.__init__(instances.pop())  # warm-up: caches and specialisation
    control = PerfControl(args.perf_control)
    control.send("enable")
    if args.callgrind:
        subprocess.run(["callgrind_control", "--instr=on", str(os.getpid())], check=True, capture_output=True)
    start = time.perf_counter()
    for obj, copy in zip(instances, copies):
        FEEDER.put(copy)
        target.cls.__init__(obj)
    elapsed = time.perf_counter() - start
    control.send("disable")
    if args.callgrind:
        subprocess.run(["callgrind_control", "--instr=off", str(os.getpid())], check=True, capture_output=True)
    per_event = elapsed / (args.loops * args.size)
    print(f"{args.impl}: {args.loops} loads of {args.size:,} events, {per_event * 1e6:.2f} µs per event",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
