"""Per-message ``parse`` cost with 10, 100 and 1,000 syslog events in one group.

The events are the shaped catalogue's (a facility filter and a MESSAGE expression anchored on a
literal phrase), all filed under one PROGRAM. Half the messages are the events' own example lines
(tagged), half are lines of the same program no event tags (the phrase cut short), so that both
a hit and a walk through the whole group are measured.

With ``--daemon``, also the CPU a real syslog-ng spends per message on the same lines with no
parser, with ours, and with ``db-parser()`` holding each event's example message as a literal
pattern.

``python -m bench.group_bench [--quick] [--daemon]`` prints the figures as JSON.
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import tempfile
import timeit
from pathlib import Path
from typing import Any
from xml.sax.saxutils import escape, quoteattr

from bench.inputs import write_settings_dir
from bench.parser_bench import SEARCH_PATH, _daemon_cpu, _installed_package, _message, _syslog_fields
from bench.shaped_catalogue import shaped_catalogue

GROUP_SIZES = (10, 100, 1_000)


def group_cost(size: int, quick: bool, work: Path) -> dict[str, Any]:
    from syslog_ng_mod_orvik.loading import load_catalogue
    from syslog_ng_mod_orvik.parser import OrvikEventParser, build_matcher

    # A fifth of a shaped catalogue is audit events: this size puts `size` syslog events in one group.
    shaped = shaped_catalogue(size + size // 4, events_per_group=size)
    folder = work / f"group-{size}"
    write_settings_dir(shaped, folder)
    catalogue = load_catalogue(folder, user_file=None, local_dir=None).events
    groups = catalogue.get_event_groups("syslog")
    if groups is None or len(groups) != 1:
        raise RuntimeError(f"expected one group, got {len(groups or {})}")
    (events,) = groups.values()
    lines = [str(settings["examples"][0]) for settings in shaped.values() if settings["message-type"] == "syslog"]
    untagged = [line.replace(": ", ": x", 1) for line in lines]
    names = {b"PROGRAM", b"FACILITY", b"MESSAGE", b"FACILITY_NUM", b"LEVEL_NUM"}
    count = 20_000 if quick else 50_000
    mixed = [line for pair in zip(lines, untagged) for line in pair]
    messages = [_message(_syslog_fields(mixed[n % len(mixed)]), names) for n in range(count)]
    parser = OrvikEventParser()
    parser.use(build_matcher(groups, ".orvik."), "PROGRAM")
    parse = parser.parse
    tagged = sum(1 for msg in messages if parse(msg) and msg.get(b".orvik.event"))

    def loop() -> None:
        for msg in messages:
            parse(msg)

    rounds = [t / count for t in timeit.repeat(loop, number=1, repeat=5 if quick else 9)]
    return {"events": len(events), "messages": count, "tagged": tagged,
            "seconds-per-message": {"best": min(rounds), "worst": max(rounds)}}


def pattern_database(program: str, messages: list[str]) -> str:
    """db-parser()'s rules for the same group: each event's example message as a literal pattern."""
    rules = "".join(
        f"<rule provider='bench' id='r{n}' class='system'><patterns><pattern>{escape(text.replace('@', '@@'))}"
        f"</pattern></patterns></rule>"
        for n, text in enumerate(messages))
    return (f"<?xml version='1.0' encoding='utf-8'?><patterndb version='4' pub_date='2025-01-01'>"
            f"<ruleset name={quoteattr(program)} id='bench-{program}'><pattern>{escape(program)}</pattern>"
            f"<rules>{rules}</rules></ruleset></patterndb>")


def daemon_costs(size: int, quick: bool, work: Path) -> dict[str, Any]:
    """Daemon CPU per message with no parser, with ours and with db-parser() on the same lines."""
    syslog_ng = shutil.which("syslog-ng", path=SEARCH_PATH)
    if syslog_ng is None:
        return {"skipped": "syslog-ng is not installed"}
    run = work / f"daemon-{size}"
    (run / "pylib").mkdir(parents=True)
    (run / "pylib" / "syslog_ng_mod_orvik").symlink_to(_installed_package(), target_is_directory=True)
    shaped = shaped_catalogue(size + size // 4, events_per_group=size)
    write_settings_dir(shaped, run / "settings")
    lines = [str(s["examples"][0]) for s in shaped.values() if s["message-type"] == "syslog"]
    mixed = [line for pair in zip(lines, [line.replace(": ", ": x", 1) for line in lines]) for line in pair]
    count = 20_000 if quick else 100_000
    data = "".join(mixed[n % len(mixed)] + "\n" for n in range(count)).encode()
    program = lines[0].split(" ", 4)[4].split("[", 1)[0]
    (run / "patterns.xml").write_text(pattern_database(program, [line.split(": ", 1)[1] for line in lines]))
    modes = {"no-parser": "", "orvik": None, "db-parser": f'db-parser(file("{run / "patterns.xml"}"))'}
    cpu: dict[str, list[float]] = {mode: [] for mode in modes}
    for round_index in range(2 if quick else 3):
        for mode, parser_text in modes.items():
            seconds, tagged = _daemon_cpu(run, "syslog", "orvik" if parser_text is None else mode, data, count,
                                          syslog_ng, f"{mode}-{round_index}", parser_text)
            # Half the lines are the events' own examples.
            if parser_text is None and tagged != count // 2:
                raise RuntimeError(f"the daemon tagged {tagged} of {count} lines, not {count // 2}")
            cpu[mode].append(seconds)
    per_message = {mode: [s / count for s in values] for mode, values in cpu.items()}
    over = [(o - b) / max(d - b, 1e-12) for o, d, b in zip(cpu["orvik"], cpu["db-parser"], cpu["no-parser"])]
    ratio = [o / d for o, d in zip(cpu["orvik"], cpu["db-parser"])]
    return {"lines": count, "cpu-seconds-per-message": per_message,
            "orvik-over-db-parser": {"min": min(ratio), "max": max(ratio), "median": statistics.median(ratio)},
            "parser-cost-orvik-over-db-parser": {"min": min(over), "max": max(over)}}


def run(quick: bool, daemon: bool = False) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="orvik-group-bench-") as tmp:
        result: dict[str, Any] = {str(size): group_cost(size, quick, Path(tmp)) for size in GROUP_SIZES}
        if daemon:
            for size in GROUP_SIZES:
                result[str(size)]["daemon"] = daemon_costs(size, quick, Path(tmp))
        return result


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--quick", action="store_true")
    arguments.add_argument("--daemon", action="store_true", help="also the daemon's CPU against db-parser()")
    options = arguments.parse_args()
    print(json.dumps(run(options.quick, options.daemon), indent=2))
