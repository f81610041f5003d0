"""Every packaged event's examples and counter-examples through the parser's matcher.

An example must be tagged by its own event, and by it first of its group; a counter-example of
an event's group must not be tagged by that event.  Raw lines become fields as syslog-ng gives
them (``message_lines``): audit events' lines are auditd records, the others RFC 3164 lines.
Disabled events are checked as if enabled: the catalogue is loaded with a user file enabling
every event.
"""

from __future__ import annotations

import importlib.resources
import tomllib
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import pytest

from support.activity import ACTIVITY
from syslog_ng_mod_orvik.loading import load_catalogue
from syslog_ng_mod_orvik.message_lines import audit_fields, syslog_fields
from syslog_ng_mod_orvik.mod_orvik_matcher import Matcher
from syslog_ng_mod_orvik.parser import build_matcher

PREFIX = ".orvik."
GROUP_FIELDS = {"audit": ".auditd.key", "syslog": "PROGRAM"}
HOST = b"web1"
PACKAGED = Path(str(importlib.resources.files("syslog_ng_mod_orvik") / "catalogue"))


def packaged_events() -> dict[str, dict[str, Any]]:
    events: dict[str, dict[str, Any]] = {}
    for path in sorted(PACKAGED.glob("*.toml")):
        events.update(tomllib.loads(path.read_text(encoding="utf-8")))
    return events


EVENTS = packaged_events()
CASES = [
    pytest.param(event_id, kind, number, id=f"{event_id}-{kind}-{number}")
    for event_id, settings in EVENTS.items()
    for kind in ("examples", "counter-examples")
    for number in range(len(settings.get(kind, [])))
]


def message_fields(message_type: str, example: object) -> dict[bytes, bytes]:
    if isinstance(example, str):
        if message_type == "audit":
            return audit_fields(example, local_host=HOST)
        return syslog_fields(example, local_host=HOST)
    assert isinstance(example, dict), f"an example is a line or a table, not {example!r}"
    # A table without a priority has the priority of a message read without one: user.notice.
    fields = {b"FACILITY_NUM": b"1", b"LEVEL_NUM": b"5"}
    fields.update((str(k).encode(), str(v).encode()) for k, v in example.items())
    return fields


@pytest.fixture(scope="module")
def matchers(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Matcher]:
    user_file = tmp_path_factory.mktemp("examples") / "orvik-syslog.conf"
    user_file.write_text("".join(f"[{event_id}]\nenabled = yes\n\n" for event_id in EVENTS))
    cat = load_catalogue(PACKAGED, user_file, local_dir=None)
    return {message_type: build_matcher(cat.events.get_event_groups(message_type), PREFIX)
            for message_type in GROUP_FIELDS}


def tag(matchers: dict[str, Matcher], message_type: str, fields: dict[bytes, bytes]) -> str | None:
    """The event the daemon's own matching code gives the message, or None."""
    group = fields.get(GROUP_FIELDS[message_type].encode(), b"")
    found = matchers[message_type].match(fields, group)
    return found.event if found is not None else None


@pytest.mark.parametrize(("event_id", "kind", "number"), CASES)
def test_packaged_example(event_id: str, kind: str, number: int, matchers: dict[str, Matcher]) -> None:
    settings = EVENTS[event_id]
    message_type = settings["message-type"]
    example = settings[kind][number]
    fields = message_fields(message_type, example)
    groups = settings["message-group-values"]
    groups = [groups] if isinstance(groups, str) else groups
    # Either kind is a message of the event's group: otherwise it would show nothing.
    assert fields.get(GROUP_FIELDS[message_type].encode(), b"").decode() in groups, example
    tagged = tag(matchers, message_type, fields)
    if kind == "examples":
        assert tagged == event_id, example
    else:
        assert tagged != event_id, example


def test_every_packaged_event_has_an_example_and_a_counter_example() -> None:
    missing = [(event_id, kind) for event_id, settings in EVENTS.items()
               for kind in ("examples", "counter-examples") if not settings.get(kind)]
    assert missing == []



@pytest.mark.parametrize("command", list(ACTIVITY))
def test_a_traced_command_is_tagged_once(command: str, matchers: dict[str, Matcher]) -> None:
    # The SYSCALL record gets the event; its companions, without a key, get none.
    event_id, records = ACTIVITY[command]
    tags = [tag(matchers, "audit", audit_fields(record, local_host=HOST)) for record in records]
    assert tags == [event_id] + [None] * (len(records) - 1)
    assert records[0].startswith("type=SYSCALL ")
