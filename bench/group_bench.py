"""Per-message ``parse`` cost with 10, 100 and 1,000 syslog events in one group.

The events are the shaped catalogue's (a facility filter and a MESSAGE expression anchored on a
literal phrase), all filed under one PROGRAM. Half the messages are the events' own example lines
(tagged), half are lines of the same program no event tags (the phrase cut short), so that both
a hit and a walk through the whole group are measured.

``python -m bench.group_bench [--quick]`` prints the figures as JSON.
"""

from __future__ import annotations

import argparse
import json
import tempfile
import timeit
from pathlib import Path
from typing import Any

from bench.inputs import write_settings_dir
from bench.parser_bench import _message, _syslog_fields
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


def run(quick: bool) -> dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="orvik-group-bench-") as tmp:
        return {str(size): group_cost(size, quick, Path(tmp)) for size in GROUP_SIZES}


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--quick", action="store_true")
    print(json.dumps(run(arguments.parse_args().quick), indent=2))
