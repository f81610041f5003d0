"""Each figure of the benchmark, measured on the same inputs for every build in one process."""

from __future__ import annotations

import importlib
import importlib.util
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from bench import inputs, timing
from bench.builds import CONVERTOR_NAME, LOADER_NAME, Build
from bench.inputs import Catalogue
from bench.report import Figure

PEERS = ("reference", "cython")
MESSAGE_TYPE, FACILITY, SEVERITY = "audit", "local7", "warning"


@dataclass
class Plan:
    """How many rounds each kind of figure takes."""

    load_rounds: dict[int, int]
    call_rounds: int
    call_number: int
    memory_size: int
    startup_rounds: int

    @classmethod
    def full(cls) -> Plan:
        return cls({100: 61, 1_000: 31, 10_000: 15}, 15, 200_000, 10_000, 9)

    @classmethod
    def quick(cls) -> Plan:
        return cls({100: 31, 1_000: 15, 10_000: 7}, 7, 100_000, 1_000, 3)


def _by_name(builds: Sequence[Build]) -> dict[str, Build]:
    return {build.name: build for build in builds}


# The syslog names, for floors as large as the class's tables (RFC 5424 codes).
FACILITY_NAMES = ("kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron", "authpriv",
                  "ftp", "ntp", "security", "console", "solaris-cron", *(f"local{n}" for n in range(8)))
SEVERITY_NAMES = ("emergency", "critical", "error", "informational", "emerg", "alert", "crit", "err", "warning",
                  "notice", "info", "debug")


def _message_types(catalogue: Catalogue) -> list[str]:
    return list(dict.fromkeys(str(s.get("message-type", "")) for s in catalogue.values() if s.get("enabled") == "1"))


def _index(instance: Any, message_types: Sequence[str]) -> dict[str, Any]:
    """The event-group index as the public lookups give it."""
    return {message_type: instance.get_event_groups(message_type) for message_type in message_types}


def check_agreement(builds: Sequence[Build], name: str, catalogue: Catalogue, notes: list[str]) -> None:
    """Every build must file the same processed catalogue, or the comparison means nothing.
    Also the warm-up of each build on this input."""
    types = _message_types(catalogue)
    indexes = {build.name: _index(timing.load_once(build, catalogue), types) for build in builds}
    baseline = indexes.get("reference")
    for build_name, index in indexes.items():
        if baseline is not None and index != baseline:
            notes.append(f"FAULT: the {build_name} build's index differs from the reference's on {name}")


# --------------------------------------------------------------------------- load pass


def _as_list(value: Any) -> list[Any]:
    return value if isinstance(value, list) else [value]


def unavoidable_calls(build: Build, catalogue: Catalogue) -> Build:
    """A stand-in build whose construction makes only the calls every build must make for this
    catalogue: ``re.compile`` of each expression and the convertor for each audit syscall and
    flag string. Its load time bounds the speed-up of any build that makes these calls as Python code
    does, the native one included."""
    enabled = [s for s in catalogue.values() if s["enabled"] == "1"]
    patterns = [p for s in enabled for p in (s.get("filter-regular-expressions") or {}).values()]
    audit = [s.get("filter-values") or {} for s in enabled if s.get("message-type") == "audit"]
    syscalls = [name for f in audit for name in _as_list(f.get(".auditd.syscall", []))]
    opens = [f for f in audit if {"open", "openat"} & set(_as_list(f.get(".auditd.syscall", [])))]
    flags = [text for f in opens for text in _as_list(f.get(".auditd.a2", [])) if text]
    # The same tables as the one the class holds: one convertor serves every build.
    convertor = importlib.import_module(CONVERTOR_NAME).ModOrvikAuditConvertor()
    compile_pattern = build.module.re.compile
    loader = importlib.import_module(LOADER_NAME).ModOrvikEventsLoader

    class UnavoidableCalls:
        def __init__(self) -> None:
            loader.load_event_settings()
            for pattern in patterns:
                compile_pattern(pattern)
            for name in syscalls:
                convertor.convert_syscall(name)
            for text in flags:
                convertor.convert_open_flags(text)

    return Build("unavoidable calls", build.module, build.wrapper, UnavoidableCalls)


def load_figures(builds: Sequence[Build], catalogues: dict[str, Catalogue], plan: Plan,
                 rows: list[Figure], raw: dict[str, Any]) -> None:
    """Per-event load time of every build at each size, and the scaling from 1,000 to 10,000
    events, measured in the 10,000-event batch so that its two loads run side by side."""
    named = _by_name(builds)
    for label, catalogue in catalogues.items():
        size = len(catalogue)
        # A catalogue of another size takes the rounds of the next larger planned size.
        planned = sorted(plan.load_rounds)
        rounds = plan.load_rounds[next((n for n in planned if n >= size), planned[-1])]
        subjects: list[timing.Subject] = [(build.name, build, catalogue) for build in builds]
        if size == 10_000:
            subjects += [(f"{build.name} at 1,000", build, catalogues["1,000 events"]) for build in builds]
            if "reference" in named:
                subjects.append(("unavoidable calls", unavoidable_calls(named["reference"], catalogue), catalogue))
        samples = timing.load_pass(subjects, rounds)
        raw[f"load {label}"] = samples
        native = samples.get("native")
        for peer in PEERS:
            if peer not in named:
                continue
            # Faster than the Cython build; the ratio to the interpreted reference is reported only.
            target = (">", 1.0) if size == 10_000 and peer == "cython" else None
            rows.append(Figure(
                "load pass per event", f"{label} vs {peer}", "s",
                None if native is None else timing.median(native) / size, timing.median(samples[peer]) / size,
                peer, None if native is None else timing.paired_ratio(samples[peer], native),
                f"{peer} / native", target,
            ))
        if size == 10_000:
            scaling_figure(samples, rows)
            if "unavoidable calls" in samples:
                floor = samples["unavoidable calls"]
                rows.append(Figure(
                    "load pass per event", f"{label}: only the calls every build makes", "s",
                    timing.median(floor) / size, timing.median(samples["reference"]) / size, "reference",
                    timing.paired_ratio(samples["reference"], floor), "reference / calls",
                    note="re.compile of each expression and the convertor for each syscall and flag string, "
                         "called from Python: the least a build that makes these calls the same way does",
                ))


def scaling_figure(samples: dict[str, list[float]], rows: list[Figure]) -> None:
    def scaling(name: str) -> float | None:
        if name not in samples:
            return None
        return timing.paired_ratio(samples[name], samples[f"{name} at 1,000"])

    native = scaling("native")
    rows.append(Figure("scaling", "load 10,000 / load 1,000", "", native, scaling("reference"), "reference",
                       native, "native 10k / 1k", ("<=", 11.0)))


# --------------------------------------------------------------------------- per-call figures


def lookup_figures(builds: Sequence[Build], catalogue: Catalogue, plan: Plan,
                   rows: list[Figure], raw: dict[str, Any]) -> None:
    """The three lookups as a filter writes them, against both reference builds and the bare dict."""
    instances = {build.name: build.instance(inputs.fresh_copy(catalogue)) for build in builds}
    anchor = instances.get("native", instances.get("reference"))
    # The floors: plain dicts as large as what each lookup reads, filled through the public lookups.
    floors = {} if anchor is None else {
        "get_event_groups": _index(anchor, _message_types(catalogue)),
        "syslog_facility": {name: anchor.syslog_facility(name) for name in FACILITY_NAMES},
        "syslog_severity": {name: anchor.syslog_severity(name) for name in SEVERITY_NAMES},
    }
    calls = (
        ("get_event_groups", "i.get_event_groups(t)", MESSAGE_TYPE, "d.get(t)"),
        ("syslog_facility", "i.syslog_facility(t)", FACILITY, "d.get(t, 1)"),
        ("syslog_severity", "i.syslog_severity(t)", SEVERITY, "d.get(t, 5)"),
    )
    for method, stmt, key, floor_stmt in calls:
        statements = [(name, stmt, {"i": inst, "t": key}) for name, inst in instances.items()]
        if method in floors:
            statements.append(("floor", floor_stmt, {"d": floors[method], "t": key}))
        samples = timing.per_call(statements, plan.call_rounds, plan.call_number)
        raw[f"call {method}"] = samples
        med = {name: timing.median(values) for name, values in samples.items()}
        native = samples.get("native")
        label = f"{method}({key!r})"
        for peer in ("floor", *PEERS):
            if peer not in med:
                continue
            if peer == "floor":
                ratio = None if native is None else timing.paired_ratio(native, samples[peer])
                rows.append(Figure("per-call lookups", f"{label} vs floor `{floor_stmt}`", "s", med.get("native"),
                                   med[peer], "floor", ratio, "native / floor", ("<=", 2.0)))
            else:
                ratio = None if native is None else timing.paired_ratio(samples[peer], native)
                rows.append(Figure("per-call lookups", f"{label} vs {peer}", "s", med.get("native"), med[peer],
                                   peer, ratio, f"{peer} / native", (">", 1.0)))


def singleton_figure(builds: Sequence[Build], catalogue: Catalogue, plan: Plan,
                     rows: list[Figure], raw: dict[str, Any]) -> None:
    """``ModOrvikEvents()`` on an existing instance against a function that returns a global."""
    build = _by_name(builds).get("native")
    if build is None:
        rows.append(Figure("per-call lookups", "ModOrvikEvents() vs plain function", "s", None,
                           target=(">", 1.0), note="no native build"))
        return
    instance = build.instance(inputs.fresh_copy(catalogue))
    module_globals: dict[str, Any] = {"instance": instance}
    exec("def current():\n    return instance\n", module_globals)
    statements = [("native", "E()", {"E": build.wrapper}), ("function", "f()", {"f": module_globals["current"]})]
    samples = timing.per_call(statements, plan.call_rounds, plan.call_number)
    raw["call ModOrvikEvents()"] = samples
    rows.append(Figure("per-call lookups", "ModOrvikEvents() vs plain function", "s",
                       timing.median(samples["native"]), timing.median(samples["function"]), "function",
                       timing.paired_ratio(samples["function"], samples["native"]), "function / native", (">", 1.0)))


# --------------------------------------------------------------------------- memory


def memory_figure(builds: Sequence[Build], catalogue: Catalogue, rows: list[Figure], raw: dict[str, Any]) -> None:
    named = _by_name(builds)
    measured = {name: timing.allocated_bytes(build, catalogue) for name, build in named.items()}
    raw["memory"] = {name: {"retained": kept, "peak": peak} for name, (kept, peak) in measured.items()}
    native = measured.get("native")
    for peer in PEERS:
        if peer not in measured:
            continue
        kept = measured[peer][0]
        rows.append(Figure(
            "memory", f"bytes allocated by construction, {len(catalogue):,} events, vs {peer}", "B",
            None if native is None else native[0], kept, peer,
            None if native is None else native[0] / kept, f"native / {peer}",
            ("<=", 1.0) if peer == "reference" else None,
            note="tracemalloc sees the interpreter's allocators only" if peer == "reference" else "",
        ))


# --------------------------------------------------------------------------- start-up from files


def real_loader() -> Any | None:
    try:
        return importlib.import_module(LOADER_NAME).ModOrvikEventsLoader
    except (ImportError, AttributeError):
        return None


def parse_settings_dir(loader: Any, folder: Path) -> Catalogue:
    with inputs.settings_dir_env(folder):
        result = loader.load_event_settings()
    if not isinstance(result, dict):
        raise TypeError(f"the loader returned {type(result).__name__}, not a dict")
    return result


def startup_figures(builds: Sequence[Build], folders: dict[str, Path], plan: Plan,
                    rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """Start-up from files, split into the loader's parsing and the module's processing."""
    loader = real_loader()
    native = _by_name(builds).get("native")
    if loader is None:
        notes.append("start-up from files not measured: the package's loader is not available")
        return
    for label, folder in folders.items():

        def parse(folder: Path = folder) -> Catalogue:
            return parse_settings_dir(loader, folder)

        size = len(parse())
        if native is not None:
            timing.load_once(native, parse())
        samples = timing.startup(parse, native, plan.startup_rounds)
        raw[f"startup {label}"] = samples
        process = samples["process"] or None
        shares = None if process is None else [p / (a + p) for a, p in zip(samples["parse"], process)]
        rows.append(Figure(
            "start-up from files", f"{label}, {size:,} events: processing vs parsing", "s",
            None if process is None else timing.median(process), timing.median(samples["parse"]),
            "loader parsing", None if shares is None else timing.median(shares),
            "processing / whole start-up", ("<=", 0.05),
        ))


# --------------------------------------------------------------------------- the syslog-ng parser


def _ratio_text(span: dict[str, float]) -> str:
    return f"rounds {span['min']:.2f}-{span['max']:.2f}"


def _daemon_rows(daemon: dict[str, Any]) -> list[Figure]:
    """Per mix: our daemon's CPU seconds against no parser (with the target) and against a
    do-nothing python() parser, medians of interleaved rounds, with the range of the ratios."""
    rows: list[Figure] = []
    lines, rounds = daemon.get("lines", 0), daemon.get("rounds", 0)
    for mix in ("syslog", "audit"):
        figures = daemon.get(mix)
        if not isinstance(figures, dict):
            continue
        seconds = figures["cpu-seconds"]
        for peer, key, target in (("no-parser", "orvik-over-no-parser", daemon.get("target-over-no-parser")),
                                  ("do-nothing", "orvik-over-do-nothing", None)):
            span = figures[key]
            rows.append(Figure(
                "syslog-ng parser", f"daemon CPU, {mix} mix, {lines:,} lines: ours vs {peer}", "s",
                float(seconds["orvik"]["median"]), float(seconds[peer]["median"]), peer, float(span["median"]),
                f"ours / {peer}", None if target is None else ("<=", float(target)),
                note=f"{_ratio_text(span)}, {rounds} rounds, start-up left out",
            ))
    return rows


def parser_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """Runs bench/parser_bench.py when it is there. Its result is kept whole in the raw results;
    parse per message and the daemon runs become rows."""
    path = Path(__file__).resolve().parent / "parser_bench.py"
    if not path.exists():
        notes.append("parser figure not measured: bench/parser_bench.py is not there")
        return
    try:
        result: dict[str, Any] = importlib.import_module("bench.parser_bench").run(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/parser_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["parser"] = result
    parse = result.get("parse", {})
    for mix in ("syslog", "audit"):
        if mix in parse:
            cost = parse[mix]
            target = parse.get("target-syslog") if mix == "syslog" else None
            seconds = float(cost["seconds-per-message"])
            rows.append(Figure(
                "syslog-ng parser", f"parse per message, {mix} mix (dict-subclass message)", "s", seconds,
                ratio=seconds * 1e6, ratio_means="µs per message",
                target=None if target is None else ("<=", float(target) * 1e6),
                note=f"of which the calling loop {cost['loop-seconds-per-message'] * 1e9:.0f} ns",
            ))
    daemon = result.get("daemon") or {}
    found = _daemon_rows(daemon)
    rows.extend(found)
    if not found:
        if "skipped" in daemon:
            notes.append(f"parser daemon figure not measured: {daemon['skipped']}")
        else:
            notes.append("parser daemon figures not in a known form: see bench/results.json")


def scan_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """orvik-events scan beside the daemon on the same generated files (bench/scan_bench.py)."""
    try:
        result: dict[str, Any] = importlib.import_module("bench.scan_bench").run(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/scan_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["scan"] = result
    for mix in ("syslog", "audit-join"):
        figures = result[mix]
        daemon = figures["daemon"]
        if "skipped" in daemon:
            notes.append(f"scan daemon figure not measured: {daemon['skipped']}")
        rate = float(figures["scan"]["lines-per-second"])
        peer = None if "skipped" in daemon else float(daemon["lines-per-second"])
        rows.append(Figure(
            "orvik-events scan", f"lines per second, {mix} file of {figures['file-bytes'] / 1e6:.0f} MB", "",
            rate, peer, "package's audit join" if mix == "audit-join" else "syslog-ng stdin()",
            figures.get("scan-over-daemon"), "scan / daemon",
            (">=", float(result["target-over-daemon"])),
            note=f"{figures['lines']:,} lines, {result['rounds']} rounds, start-up left out, both tagged "
                 f"{figures['scan']['tagged']:,}",
        ))


def stall_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """The catastrophic expression on 50 kB fields, through the matcher and in the daemon (bench/regex_bench.py)."""
    try:
        found, result = importlib.import_module("bench.regex_bench").stall_rows(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/regex_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["stall"] = result
    rows.extend(found)
    if "skipped" in result["daemon"]:
        notes.append(f"stall daemon figures not measured: {result['daemon']['skipped']}")


def regex_compile_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """Compiling hostile patterns for the bounded matcher against re.compile, before and after
    (bench/regex_compile_bench.py)."""
    try:
        found, result = importlib.import_module("bench.regex_compile_bench").rows(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/regex_compile_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["regex-compile"] = result
    rows.extend(found)
    if "before-failed" in result:
        notes.append(f"regex compile figures of the revision before not measured: {result['before-failed']}")


def check_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """`orvik-events check` on generated catalogues of 100, 1,000 and 10,000 events (bench/check_bench.py)."""
    try:
        check_bench = importlib.import_module("bench.check_bench")
        result = check_bench.run(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/check_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["check"] = result
    rows.extend(check_bench.rows(result))


def risk_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """`backtracking_risk` on groups of 10,000 and 80,000 alternatives (bench/risk_bench.py)."""
    try:
        risk_bench = importlib.import_module("bench.risk_bench")
        result = risk_bench.run(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/risk_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["risk"] = result
    rows.extend(risk_bench.rows(result))


def startup_file_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """`load_catalogue` of generated settings directories, each in a fresh interpreter (bench/startup_bench.py)."""
    try:
        startup_bench = importlib.import_module("bench.startup_bench")
        result = startup_bench.run(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/startup_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["startup-generated"] = result
    rows.extend(startup_bench.rows(result))


def audit_join_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """The snippet's audit join in a real syslog-ng: CPU, delay and memory (bench/audit_join_bench.py)."""
    try:
        audit_join_bench = importlib.import_module("bench.audit_join_bench")
        result = audit_join_bench.run(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/audit_join_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["audit-join"] = result
    rows.extend(audit_join_bench.rows(result))
    if "skipped" in result:
        notes.append(f"audit join figures not measured: {result['skipped']}")


def reload_figures(quick: bool, rows: list[Figure], raw: dict[str, Any], notes: list[str]) -> None:
    """A real syslog-ng's start-up, reload pauses and RSS with the README's parsers (bench/reload_bench.py)."""
    try:
        reload_bench = importlib.import_module("bench.reload_bench")
        result = reload_bench.run(quick)
    except Exception as error:  # the other figures still stand
        notes.append(f"FAULT: bench/reload_bench.py failed: {type(error).__name__}: {error}")
        return
    raw["reload"] = result
    rows.extend(reload_bench.rows(result))
    if "skipped" in result:
        notes.append(f"reload figures not measured: {result['skipped']}")


# --------------------------------------------------------------------------- all of it


def measure_all(builds: Sequence[Build], plan: Plan, scratch: Path, rows: list[Figure],
                raw: dict[str, Any], notes: list[str]) -> None:
    catalogues: dict[str, Catalogue] = {f"{size:,} events": inputs.synthetic_catalogue(size) for size in inputs.SIZES}
    folders: dict[str, Path] = {}
    packaged = inputs.packaged_catalogue_dir()
    loader = real_loader()
    if packaged is not None and loader is not None:
        try:
            catalogues["packaged catalogue"] = parse_settings_dir(loader, packaged)
            folders["packaged catalogue"] = packaged
        except Exception as error:
            notes.append(f"FAULT: the packaged catalogue did not load: {type(error).__name__}: {error}")
    else:
        notes.append("packaged catalogue not measured: " + ("no catalogue files" if packaged is None else "no loader"))
    generated = scratch / "settings-1000"
    inputs.write_settings_dir(catalogues["1,000 events"], generated)
    if inputs.read_settings_dir(generated) != catalogues["1,000 events"]:
        notes.append("FAULT: the generated settings files do not read back as the catalogue they were written from")
    folders["generated settings dir"] = generated

    for label, catalogue in catalogues.items():
        check_agreement(builds, label, catalogue, notes)
    load_figures(builds, catalogues, plan, rows, raw)
    lookup_figures(builds, catalogues["1,000 events"], plan, rows, raw)
    singleton_figure(builds, catalogues["1,000 events"], plan, rows, raw)
    memory_figure(builds, catalogues[f"{plan.memory_size:,} events"], rows, raw)
    startup_figures(builds, folders, plan, rows, raw, notes)
    parser_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    stall_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    regex_compile_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    check_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    risk_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    startup_file_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    reload_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    scan_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
    audit_join_figures(plan.call_rounds < Plan.full().call_rounds, rows, raw, notes)
