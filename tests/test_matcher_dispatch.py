"""Dispatch inside a large group: the events a message's values and literal prefixes rule out are
never tried, and the answer stays the first match in the group's order."""

from __future__ import annotations

import re
from typing import Any

from hypothesis import given, settings
from hypothesis import strategies as st

from syslog_ng_mod_orvik import parser as parser_module
from syslog_ng_mod_orvik.mod_orvik_matcher import Matcher, ParserBase
from test_parser import Message, event

Groups = dict[str, list[dict[str, Any]]]


def plain_first(events: list[dict[str, Any]], fields: dict[str, bytes]) -> str | None:
    """The group's events walked in order, every check written plainly."""

    def raw(name: str) -> bytes:
        return fields.get(name, b"")

    def text(name: str) -> str:
        return raw(name).decode("utf-8", "replace")

    def found(name: str, pattern: re.Pattern[Any]) -> bool:
        subject: str | bytes = raw(name) if isinstance(pattern.pattern, bytes) else text(name)
        return bool(subject) and pattern.search(subject) is not None  # type: ignore[arg-type]

    for settings_ in events:
        includes = settings_.get("filter-values", {})
        excludes = settings_.get("exclude-values", {})
        patterns = settings_.get("filter-regular-expressions", {})
        if (
            all(text(n) and text(n) in v for n, v in includes.items())
            and not any(text(n) and text(n) in v for n, v in excludes.items())
            and all(found(n, p) for n, p in patterns.items())
        ):
            return str(settings_["event-id"])
    return None


# Literal pieces that are prefixes of one another, with non-ASCII and escaped specials among them.
PIECES = ["a", "ab", "abc", "b", "é", "ét", "x.y", "\ufffd", " "]
TAILS = ["", "", ".*", "+", "*", "?", "{2}", "|b", "[ab]", "(c)", "$", r"\d", "(?=a)", r"\b", "\\"]
ANCHORS = ["^", "^", r"\A", "", "(?i)^", "(?m)^"]
FLAGS = st.sampled_from([0, 0, re.IGNORECASE, re.MULTILINE])


@st.composite
def patterns(draw: st.DrawFn) -> re.Pattern[Any]:
    body = "".join(re.escape(p) if draw(st.booleans()) else p for p in draw(st.lists(st.sampled_from(PIECES), max_size=3)))
    source = draw(st.sampled_from(ANCHORS)) + body + draw(st.sampled_from(TAILS))
    flags = draw(FLAGS)
    on_bytes = draw(st.booleans()) and source.isascii() and "(?i)" not in source
    try:
        return re.compile(source.encode() if on_bytes else source, flags)
    except re.error:
        return re.compile("^" + re.escape(body))


VALUES = st.sampled_from(["a", "b", "ab", "é", "\ufffd", ""])
EVENTS = st.builds(
    lambda fv, ev, rx: {"filter-values": fv, "exclude-values": ev, "filter-regular-expressions": rx},
    st.dictionaries(st.sampled_from(["f1", "f1", "m"]), st.lists(VALUES, min_size=1, max_size=3), max_size=1),
    st.dictionaries(st.sampled_from(["f1", "m"]), st.lists(VALUES, max_size=2), max_size=1),
    # Every event names a pattern: an event with none would match nearly every message first.
    st.dictionaries(st.sampled_from(["m", "m", "m", "f1"]), patterns(), min_size=1, max_size=2),
)
# A message's pieces: the patterns' own literals, their upper case, and bytes that are not UTF-8.
RAW_PIECES = st.one_of(
    st.sampled_from(PIECES).map(str.encode),
    st.sampled_from(PIECES).map(lambda p: p.upper().encode()),
    st.sampled_from([b"c", b"t", b"1", b"\n", b"xzy", b"\xff", b"\xc3"]),
)
MESSAGES = st.fixed_dictionaries(
    {"g": st.just(b"k")},
    optional={
        "f1": st.sampled_from([b"a", b"b", b"ab", b"\xc3\xa9", b"\xff", b"", b"\xef\xbf\xbd"]),
        "m": st.lists(RAW_PIECES, max_size=4).map(b"".join),
    },
)


def literal_text(pattern: re.Pattern[Any]) -> bytes:
    """The pattern's text with its anchors and special characters left out: close to what it matches."""
    text = pattern.pattern if isinstance(pattern.pattern, bytes) else pattern.pattern.encode("utf-8", "surrogatepass")
    return re.sub(rb"\\A|\(\?[im]\)|[\\^$*+?{}()\[\]|]", b"", text)


@st.composite
def messages_for(draw: st.DrawFn, events: list[dict[str, Any]]) -> dict[str, bytes]:
    """A message near the events' own literals: some in another case, after a newline, cut short."""
    fields = draw(MESSAGES)
    pattern = draw(st.sampled_from([p for e in events for p in e["filter-regular-expressions"].values()]))
    near = literal_text(pattern)
    near = draw(st.sampled_from([near, near.upper(), near[: len(near) // 2], b"\n" + near, b"c" + near]))
    field = draw(st.sampled_from(["m", "m", "f1"]))
    fields[field] = near + draw(st.sampled_from([b"", b"", b" ab", b"1", b"\xff", b"\n" + near]))
    return fields


@settings(max_examples=600, deadline=None)
# Small groups are walked as they stand, large ones (16 events on) through dispatch: both are drawn.
@given(events=st.lists(EVENTS, min_size=2, max_size=30), data=st.data(), bounded=st.booleans())
def test_dispatch_gives_the_first_match_in_order(events: list[dict[str, Any]], data: st.DataObject, bounded: bool) -> None:
    for number, settings_ in enumerate(events):
        settings_["event-id"] = f"e{number}"
    groups: Groups = {"k": events}
    matcher = parser_module.build_matcher(groups, ".orvik.") if bounded else Matcher(groups, ".orvik.")
    parser = ParserBase()
    parser.use(matcher, "g")
    messages = data.draw(st.lists(st.one_of(MESSAGES, messages_for(events)), min_size=1, max_size=10))
    for fields in messages:
        expected = plain_first(events, fields)
        raw = {k.encode(): v for k, v in fields.items()}
        found = matcher.match(raw, b"k")
        # explain tries every event, dispatch or not: its first match is the order's own answer.
        verdicts = matcher.explain(raw, b"k")
        first = next((v.event for v in verdicts if v.matched), None)
        msg = Message(dict(fields))
        parser.parse(msg)
        tagged = msg.get(".orvik.event")
        assert (found.event if found else None) == first == (tagged.decode() if tagged else None) == expected


class Counted:
    """A searcher that records the patterns it was asked to search with."""

    def __init__(self, pattern: re.Pattern[Any], calls: list[str]) -> None:
        self.pattern = pattern
        self.calls = calls

    def search(self, subject: str | bytes) -> bool | None:
        self.calls.append(str(self.pattern.pattern))
        return self.pattern.search(subject) is not None  # type: ignore[arg-type]


def counted_matcher(groups: Groups, calls: list[str]) -> Matcher:
    return Matcher(groups, ".orvik.", lambda pattern: Counted(pattern, calls))


def phrase(n: int) -> str:
    # "phrase 1" is a prefix of "phrase 17": both are candidates for "phrase 17 ...".
    return rf"^phrase {n}\b(.*) from"


def phrase_events(count: int) -> list[dict[str, Any]]:
    return [
        event(f"e{n}", filter_values={"FACILITY": ["auth"] if n % 2 else ["daemon"]},
              filter_regular_expressions={"MESSAGE": phrase(n)})
        for n in range(count)
    ]


def test_events_whose_prefix_or_value_the_message_lacks_are_not_searched() -> None:
    calls: list[str] = []
    events = phrase_events(40) + [event("any", filter_regular_expressions={"MESSAGE": r"from"})]
    matcher = counted_matcher({"sshd": events}, calls)
    fields = {b"FACILITY": b"auth", b"MESSAGE": b"phrase 17 alice from there"}
    assert matcher.match(fields, b"sshd").event == "e17"
    assert calls == [phrase(1), phrase(17)]
    calls.clear()
    # The wrong facility for e17: the event open to every message is the one that matches.
    fields[b"FACILITY"] = b"daemon"
    assert matcher.match(fields, b"sshd").event == "any"
    assert calls == ["from"]


def test_explain_still_names_the_check_that_rules_each_event_out() -> None:
    calls: list[str] = []
    matcher = counted_matcher({"sshd": phrase_events(6)}, calls)
    verdicts = matcher.explain({b"FACILITY": b"auth", b"MESSAGE": b"phrase 3 bob from here"}, b"sshd")
    assert [(v.event, v.matched, v.condition) for v in verdicts] == [
        ("e0", False, "filter-values"),
        ("e1", False, "filter-regular-expressions"),
        ("e2", False, "filter-values"),
        ("e3", True, None),
        ("e4", False, "filter-values"),
        ("e5", False, "filter-regular-expressions"),
    ]
    assert verdicts[5].seen == b"phrase 3 bob from here" and verdicts[5].step_limit_hit is False


def test_a_bound_is_reported_only_for_events_actually_searched() -> None:
    reported: list[tuple[str, str]] = []

    class Stuck(Counted):
        def search(self, subject: str | bytes) -> bool | None:
            super().search(subject)
            return None

    calls: list[str] = []
    events = [event(f"e{n}", filter_regular_expressions={"MESSAGE": f"^word{n} "}) for n in range(20)]
    matcher = Matcher({"k": events}, ".orvik.", lambda pattern: Stuck(pattern, calls),
                      lambda event_id, field, searcher: reported.append((event_id, field)))
    assert matcher.match({b"MESSAGE": b"word5 x"}, b"k") is None
    assert calls == ["^word5 "] and reported == [("e5", "MESSAGE")]
    # explain searches every event, and reports each bound once.
    verdicts = matcher.explain({b"MESSAGE": b"word5 x"}, b"k")
    assert [v.step_limit_hit for v in verdicts] == [True] * 20
    assert sorted(reported) == sorted((f"e{n}", "MESSAGE") for n in range(20))


def test_values_that_are_not_plain_bytes_leave_every_event_a_candidate() -> None:
    class Raw(bytes):
        pass

    calls: list[str] = []
    matcher = counted_matcher({"k": phrase_events(20)}, calls)
    found = matcher.match({b"FACILITY": Raw(b"auth"), b"MESSAGE": Raw(b"phrase 3 x from")}, b"k")
    assert found is not None and found.event == "e3"
    assert calls == [phrase(1), phrase(3)]
