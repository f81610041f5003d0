"""Start-up, reload pauses and memory of a real syslog-ng with the README's two parsers (audit and
syslog) or the syslog one alone, on generated catalogues shaped like the packaged one.

- start-up: from starting the daemon until a line sent to its socket comes out tagged;
- reload pause: from ``syslog-ng-ctl reload`` until a line sent after it comes out tagged, with
  the settings files unchanged and with one of them changed (a comment appended);
- RSS: the daemon's resident memory once it tags, and its growth per event between sizes.

Each figure for the installed package ("after") and, in a full run, for the package before the
large-catalogue work ("before", bench/before_build.py), run side by side round by round.

``run(quick)`` returns a dict of figures; ``python -m bench.reload_bench [--quick] [--sizes ...]
[--rounds N] [--[no-]before] [--package DIR]`` prints it (``--package``: another copy of the
package, to measure it instead).
"""

from __future__ import annotations

import argparse
import errno
import json
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any

from bench.before_build import before_package
from bench.parser_bench import SEARCH_PATH, _installed_package
from bench.report import Figure
from bench.shaped_catalogue import shaped_catalogue, write_shaped_dir

# (sizes, rounds, reloads of each kind a round)
QUICK: tuple[tuple[int, ...], int, int] = ((100, 1_000), 1, 2)
FULL: tuple[tuple[int, ...], int, int] = ((100, 1_000, 10_000), 3, 3)
TARGET_UNCHANGED_OVER_SMALL = 3.0  # unchanged reload at the largest size over the 100-event one
TARGET_BYTES_PER_EVENT = 5 * 1024
TARGET_BOTH_OVER_ONE = 1.1
TARGET_AFTER_OVER_BEFORE = 0.5  # start-up and a reload that reads a changed file, at the largest size
LAYOUTS = {"both": ("audit", "syslog"), "syslog alone": ("syslog",)}

PARSER = """parser p_orvik_{kind} {{
    python(class("syslog_ng_mod_orvik.parser.OrvikEventParser")
           options("message-type" "{kind}" "group-field" "{field}"));
}};
"""
FIELDS = {"audit": ".auditd.key", "syslog": "PROGRAM"}
CONFIG = """\
@version: 3.38
options {{ stats-freq(0); keep-hostname(yes); flush-lines(1); }};
source s_audit {{ file("{run}/audit.log" flags(no-parse) follow-freq(1)); }};
source s_local {{ unix-dgram("{run}/log"); }};
parser p_auditd {{ linux-audit-parser(prefix(".auditd.")); }};
{parsers}
destination d_events {{ file("{run}/events.log" template("${{.orvik.event}}\\n")); }};
filter f_tagged {{ "${{.orvik.event}}" ne "" }};
{logs}
"""
LOGS = {
    "audit": "log { source(s_audit); parser(p_auditd); parser(p_orvik_audit); filter(f_tagged); "
             "destination(d_events); };",
    "syslog": "log { source(s_local); parser(p_orvik_syslog); filter(f_tagged); destination(d_events); };",
}


def _rss_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


class _Daemon:
    """One syslog-ng with the parsers of ``kinds`` and the settings in ``settings``."""

    def __init__(self, run: Path, pylib: Path, settings: Path, kinds: tuple[str, ...], probe: str) -> None:
        self.run, self.settings, self.probe = run, settings, probe.encode()
        run.mkdir()
        (run / "audit.log").write_bytes(b"")
        (run / "syslog-ng.conf").write_text(CONFIG.format(
            run=run, parsers="".join(PARSER.format(kind=k, field=FIELDS[k]) for k in kinds),
            logs="\n".join(LOGS[k] for k in kinds)))
        self.env = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(pylib),
                    "PYTHONDONTWRITEBYTECODE": "1", "ORVIK_EVENT_SETTINGS_DIR": str(settings),
                    "ORVIK_SYSLOG_CONF": "", "ORVIK_LOCAL_SETTINGS_DIR": "",
                    "ORVIK_STATE_DIR": str(run / "state"), "ORVIK_STATUS_FILE": str(run / "status.json")}
        self.process: subprocess.Popen[bytes] | None = None
        self.tagged = 0

    def _lines(self) -> int:
        try:
            return (self.run / "events.log").read_bytes().count(b"\n")
        except FileNotFoundError:
            return 0

    def _tag_one(self, deadline: float) -> None:
        """Sends the probe line (again while the socket is not there) until it comes out tagged."""
        assert self.process is not None
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            sent = False
            while self._lines() <= self.tagged:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"syslog-ng stopped or stalled; see {self.run}")
                if not sent:
                    try:
                        sock.sendto(self.probe, str(self.run / "log"))
                        sent = True
                    except OSError as error:
                        if error.errno not in (errno.ENOENT, errno.ECONNREFUSED, errno.EAGAIN):
                            raise
                time.sleep(0.001)
            self.tagged = self._lines()
        finally:
            sock.close()

    def start(self, syslog_ng: str) -> float:
        run = self.run
        begun = time.perf_counter()
        self.process = subprocess.Popen(
            [syslog_ng, "-F", "--no-caps", "-f", str(run / "syslog-ng.conf"), f"--persist-file={run / 'persist'}",
             f"--pidfile={run / 'pid'}", f"--control={run / 'ctl'}"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=(run / "stderr").open("wb"))
        self._tag_one(time.monotonic() + 600)
        return time.perf_counter() - begun

    def rss(self) -> int:
        assert self.process is not None
        return _rss_bytes(self.process.pid)

    def reload(self, control: str) -> float:
        begun = time.perf_counter()
        subprocess.run([control, "reload", f"--control={self.run / 'ctl'}"], env=self.env, check=True,
                       capture_output=True, timeout=600)
        self._tag_one(time.monotonic() + 600)
        return time.perf_counter() - begun

    def stop(self) -> None:
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=60)


def _touch_a_file(settings: Path, mark: int) -> None:
    first = sorted(settings.glob("*.toml"))[0]
    with first.open("a") as out:
        out.write(f"\n# changed for reload {mark}\n")


def _span(values: list[float]) -> dict[str, Any]:
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "samples": values}


def _ratios(over: list[float], under: list[float]) -> dict[str, Any]:
    """Per-round ratios of two figures measured side by side."""
    return _span([a / b for a, b in zip(over, under)])


def measure(sizes: tuple[int, ...], rounds: int, reloads: int, packages: dict[str, Path],
            scratch: Path) -> dict[str, Any]:
    """Each round runs every package and layout at a size, one after the other, so that ratios
    between them come from daemons run side by side on the shared machine."""
    syslog_ng = shutil.which("syslog-ng", path=SEARCH_PATH)
    control = shutil.which("syslog-ng-ctl", path=SEARCH_PATH)
    if syslog_ng is None or control is None:
        return {"skipped": "no syslog-ng here"}
    pylibs = {}
    for name, package in packages.items():
        pylibs[name] = scratch / f"pylib-{name}"
        pylibs[name].mkdir()
        (pylibs[name] / "syslog_ng_mod_orvik").symlink_to(package, target_is_directory=True)
    # build -> layout -> size -> figure -> samples
    samples: dict[str, dict[str, dict[str, dict[str, list[float]]]]] = {}
    for size in sizes:
        settings = write_shaped_dir(scratch / f"settings-{size}", size)
        # A local socket's lines name no host.
        probe = next(s["examples"][0] for s in shaped_catalogue(size).values()
                     if s["message-type"] == "syslog").replace(" web1 ", " ", 1)
        for round_index in range(rounds):
            # Every other round the other way round, so that a machine getting busier or quieter
            # during a round weighs on both sides of each ratio alike.
            order = [(name, layout) for name in packages for layout in LAYOUTS]
            for name, layout in order if round_index % 2 == 0 else reversed(order):
                kinds = LAYOUTS[layout]
                found = samples.setdefault(name, {}).setdefault(layout, {}).setdefault(str(size), {
                    "start-up": [], "reload unchanged": [], "reload changed": [], "rss": []})
                run = scratch / f"run-{name}-{size}-{layout.replace(' ', '-')}-{round_index}"
                daemon = _Daemon(run, pylibs[name], settings, kinds, probe)
                try:
                    found["start-up"].append(daemon.start(syslog_ng))
                    found["rss"].append(float(daemon.rss()))
                    for reload_index in range(reloads):
                        found["reload unchanged"].append(daemon.reload(control))
                        _touch_a_file(settings, reload_index)
                        found["reload changed"].append(daemon.reload(control))
                finally:
                    daemon.stop()
                shutil.rmtree(daemon.run, ignore_errors=True)
    result: dict[str, Any] = {"sizes": list(sizes), "rounds": rounds, "reloads-per-round": reloads,
                              "packages": {name: str(path) for name, path in packages.items()}, "builds": {}}
    small, large = str(min(sizes)), str(max(sizes))
    for name, by_layout in samples.items():
        build: dict[str, Any] = {"seconds": {}, "rss-bytes": {}}
        for layout, by_size in by_layout.items():
            build["seconds"][layout] = {size: {what: _span(values) for what, values in figures.items()
                                               if what != "rss"} for size, figures in by_size.items()}
            build["rss-bytes"][layout] = {size: _span(figures["rss"]) for size, figures in by_size.items()}
        both, alone = by_layout["both"], by_layout["syslog alone"]
        build["ratios"] = {
            "reload unchanged, largest over smallest": build["seconds"]["both"][large]["reload unchanged"]["median"]
            / build["seconds"]["both"][small]["reload unchanged"]["median"],
            "both parsers over syslog alone, start-up": _ratios(both[large]["start-up"], alone[large]["start-up"]),
            "both parsers over syslog alone, reload changed": _ratios(both[large]["reload changed"],
                                                                      alone[large]["reload changed"]),
        }
        if len(sizes) > 1:
            low = str(sorted(sizes)[-2])
            growth = [(high - base) / (int(large) - int(low))
                      for high, base in zip(both[large]["rss"], both[low]["rss"])]
            build["rss-per-event"] = {"between": [int(low), int(large)], "bytes": _span(growth)}
        result["builds"][name] = build
    if "before" in samples and "after" in samples:
        after, before = samples["after"]["both"][large], samples["before"]["both"][large]
        result["after-over-before"] = {what: _ratios(after[what], before[what])
                                       for what in ("start-up", "reload changed", "reload unchanged", "rss")}
    return result


def _note(span: dict[str, Any], digits: int = 3) -> str:
    count = len(span["samples"])
    return "1 sample" if count == 1 else f"{count} samples {span['min']:.{digits}f}-{span['max']:.{digits}f}"


def rows(result: dict[str, Any]) -> list[Figure]:
    if "skipped" in result:
        return []
    group = "daemon start-up and reloads"
    found = []
    for name, build in result["builds"].items():
        for layout, by_size in build["seconds"].items():
            parsers = "both parsers" if layout == "both" else "the syslog parser alone"
            for size, spans in by_size.items():
                for what, span in spans.items():
                    found.append(Figure(group, f"{name}: {what}, {parsers}, {int(size):,} events", "s",
                                        float(span["median"]), note=_note(span)))
                rss = build["rss-bytes"][layout][size]
                found.append(Figure(group, f"{name}: RSS, {parsers}, {int(size):,} events", "B",
                                    float(rss["median"]), note=_note(rss, 0)))
        targets = name == "after"
        ratios = build["ratios"]
        unchanged = ratios["reload unchanged, largest over smallest"]
        found.append(Figure(group, f"{name}: reload unchanged, largest catalogue over smallest", "", unchanged,
                            ratio=unchanged, ratio_means="largest / smallest",
                            target=("<=", TARGET_UNCHANGED_OVER_SMALL) if targets else None))
        for what in ("start-up", "reload changed"):
            over = ratios[f"both parsers over syslog alone, {what}"]
            found.append(Figure(group, f"{name}: both parsers over one, {what}", "", over["median"],
                                ratio=over["median"], ratio_means="both / syslog alone, per round",
                                target=("<=", TARGET_BOTH_OVER_ONE) if targets else None, note=_note(over, 2)))
        per_event = build.get("rss-per-event")
        if per_event is not None:
            low, high = per_event["between"]
            span = per_event["bytes"]
            found.append(Figure(group, f"{name}: RSS growth per event, {low:,} to {high:,} events", "B",
                                span["median"], ratio=span["median"], ratio_means="bytes per event",
                                target=("<=", float(TARGET_BYTES_PER_EVENT)) if targets else None,
                                note=_note(span, 0)))
    for what, span in result.get("after-over-before", {}).items():
        target = ("<=", TARGET_AFTER_OVER_BEFORE) if what in ("start-up", "reload changed") else None
        found.append(Figure(group, f"after over before: {what}, both parsers, {max(result['sizes']):,} events", "",
                            span["median"], ratio=span["median"], ratio_means="after / before, per round",
                            target=target, note=_note(span, 2)))
    return found


def run(quick: bool, sizes: tuple[int, ...] | None = None, package: Path | None = None,
        before: bool | None = None) -> dict[str, Any]:
    """``before`` (the default in a full run): the package before the large-catalogue work too."""
    planned, rounds, reloads = QUICK if quick else FULL
    packages = {"after": package or _installed_package()}
    if not quick if before is None else before:
        packages["before"] = before_package()
    with tempfile.TemporaryDirectory(prefix="orvik-reload-bench-") as scratch:
        return measure(sizes or planned, rounds, reloads, packages, Path(scratch))


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--quick", action="store_true")
    arguments.add_argument("--sizes", type=int, nargs="+")
    arguments.add_argument("--package", type=Path, help="a copy of the package to measure")
    arguments.add_argument("--rounds", type=int, help="rounds (default: 1 quick, 3 full)")
    arguments.add_argument("--before", action=argparse.BooleanOptionalAction, default=None,
                           help="also the package before the large-catalogue work (default: in a full run)")
    given = arguments.parse_args()
    if given.rounds:
        QUICK = (QUICK[0], given.rounds, QUICK[2])
        FULL = (FULL[0], given.rounds, FULL[2])
    print(json.dumps(run(given.quick, tuple(given.sizes) if given.sizes else None, given.package, given.before),
                     indent=2))
