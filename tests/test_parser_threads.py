"""parse from many threads while init swaps catalogues: every message is tagged by one catalogue."""

from __future__ import annotations

import re
import sys
import threading
from collections.abc import Iterator
from typing import Any

import pytest

from syslog_ng_mod_orvik.parser import OrvikEventParser
from test_parser import AUDIT_OPTIONS, Message, StandInCatalogue, catalogue, event, log  # noqa: F401

# Each catalogue reads its own group field; the other field's group holds an event that only a
# parse mixing one catalogue's matcher with the other's group field would reach.
CATALOGUES: dict[str, tuple[dict[str, Any], str]] = {
    name: (
        {"audit": {
            own: [event(name, filter_values={"x": ["1"]}, filter_regular_expressions={"y": re.compile("^z")},
                        message_syslog_facility=code, message_syslog_priority=code)],
            other: [event(f"{name}-mixed", message_syslog_facility=7, message_syslog_priority=7)],
        }},
        field,
    )
    for name, own, other, field, code in [("A", "ka", "kb", "ga", 1), ("B", "kb", "ka", "gb", 2)]
}
EXPECTED = {
    ((b"A", b"1", b"1"), (9,)),
    ((b"B", b"2", b"2"), (18,)),
}
SWAPS = 60


@pytest.fixture
def fast_switching() -> Iterator[None]:
    # Thread switches inside parse: the message's Python __getitem__ gives the lock away.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_every_result_is_one_catalogues(catalogue: StandInCatalogue, fast_switching: None) -> None:
    parser = OrvikEventParser()
    index, field = CATALOGUES["A"]
    catalogue.serve(index)
    assert parser.init({**AUDIT_OPTIONS, "group_field": field})
    swaps = 0
    failures: list[BaseException] = []
    results: list[set[tuple[tuple[bytes | None, ...], tuple[int, ...]]]] = []

    def reload() -> None:
        nonlocal swaps
        try:
            for number in range(SWAPS):
                index, field = CATALOGUES["AB"[number % 2]]
                catalogue.serve(index)
                assert parser.init({**AUDIT_OPTIONS, "group_field": field})
                swaps += 1
        except BaseException as error:
            failures.append(error)

    def work() -> None:
        seen: set[tuple[tuple[bytes | None, ...], tuple[int, ...]]] = set()
        try:
            count = 0
            while swaps < SWAPS or count < 200:
                msg = Message({"ga": "ka", "gb": "kb", "x": "1", "y": "zz"})
                assert parser.parse(msg) is True
                tags = tuple(msg.get(k) for k in (".orvik.event", ".orvik.facility", ".orvik.severity"))
                seen.add((tags, tuple(msg.pri_calls)))
                count += 1
        except BaseException as error:
            failures.append(error)
        results.append(seen)

    threads = [threading.Thread(target=work) for _ in range(8)] + [threading.Thread(target=reload)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not failures, failures
    assert len(results) == 8
    every = set().union(*results)
    assert every <= EXPECTED, every - EXPECTED
    assert every == EXPECTED  # both catalogues were in use while the threads parsed
