"""The native matcher: records built from get_event_groups, refused settings, match and explain
against the parser's own parse, and the pattern factory's bound."""

from __future__ import annotations

import importlib.util
import re
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from syslog_ng_mod_orvik import mod_orvik_matcher
from syslog_ng_mod_orvik import parser as parser_module
from syslog_ng_mod_orvik.mod_orvik_matcher import FIELD_NAME_LIMIT, Matcher, ParserBase
from syslog_ng_mod_orvik.parser import OrvikEventParser
from test_parser import (  # noqa: F401  (fixtures)
    AUDIT_OPTIONS,
    EVENTS,
    RAW,
    Message,
    RecordingLogger,
    StandInCatalogue,
    catalogue,
    event,
    log,
    model,
    started,
)

Groups = dict[str, list[dict[str, Any]]]


def one(**keys: Any) -> Groups:
    return {"k": [event("E", **keys)]}


# --------------------------------------------------------------------------- refused settings


@pytest.mark.parametrize(
    ("groups", "error", "text"),
    [
        (one(filter_values="x"), ValueError, "event 'E': filter-values is not a table"),
        (one(exclude_values=["x"]), ValueError, "event 'E': exclude-values is not a table"),
        (one(filter_regular_expressions={"f": 3}), ValueError, "event 'E': filter-regular-expressions 'f' is not a pattern"),
        (one(message_syslog_facility="authpriv"), ValueError, "event 'E': message-syslog-facility is 'authpriv', not a number"),
        (one(message_syslog_priority=True), ValueError, "event 'E': message-syslog-priority is True, not a number"),
        (one(filter_values={3: ["x"]}), AttributeError, "encode"),
        ({"k": [{"filter-values": {}}]}, KeyError, "event-id"),
        (one(filter_regular_expressions={"f": "("}), re.error, "missing )"),
    ],
)
def test_refused_settings(groups: Groups, error: type[Exception], text: str) -> None:
    with pytest.raises(error, match=re.escape(text)):
        Matcher(groups, ".orvik.")


def test_an_event_no_message_can_match_is_left_out_before_its_other_keys_are_read() -> None:
    # An empty filter list: nothing matches, and its facility is never looked at (as before).
    matcher = Matcher({"k": [event("E", filter_values={"f": [""]}, message_syslog_facility="x"), event("F")]}, "p.")
    found = matcher.match({b"f": b"x"}, b"k")
    assert found is not None and found.event == "F"
    assert [v.event for v in matcher.explain({}, b"k")] == ["F"]


LONG = "f" * (FIELD_NAME_LIMIT + 1)
WIDE = "é" * (FIELD_NAME_LIMIT // 2 + 1)  # fewer characters than the limit, more bytes


@pytest.mark.parametrize("name", [LONG, WIDE])
@pytest.mark.parametrize(
    ("key", "value"),
    [("filter_values", ["x"]), ("exclude_values", ["x"]), ("filter_regular_expressions", re.compile("x"))],
)
def test_field_names_syslog_ng_cannot_hold_are_refused(name: str, key: str, value: Any) -> None:
    with pytest.raises(ValueError) as raised:
        Matcher({"k": [event("long-one", **{key: {name: value}})]}, ".orvik.")
    text = str(raised.value)
    assert "event 'long-one'" in text and key.replace("_", "-") in text and name[:40] in text
    assert len(text) < 300


def test_field_names_at_the_limit_are_kept() -> None:
    name = "f" * FIELD_NAME_LIMIT
    matcher = Matcher(one(filter_values={name: ["x"]}), "p" * (FIELD_NAME_LIMIT - len("facility")))
    found = matcher.match({name.encode(): b"x"}, b"k")
    assert found is not None and found.event == "E"
    with pytest.raises(ValueError, match="prefix"):
        Matcher(one(), "p" * (FIELD_NAME_LIMIT - len("facility") + 1))


@pytest.mark.parametrize(
    ("options", "named"),
    [
        ({"group_field": LONG}, "group-field"),
        ({"group_field": "key\udcff"}, "group-field"),
        ({"prefix": "p" * FIELD_NAME_LIMIT}, "prefix"),
        ({"regex_step_limit": "0"}, "regex-step-limit"),
        ({"regex_step_limit": "many"}, "regex-step-limit"),
        ({"regex_step_limit": "-5"}, "regex-step-limit"),
    ],
)
def test_bad_options_fail_init_with_one_error(
    catalogue: StandInCatalogue, log: RecordingLogger, options: dict[str, str], named: str
) -> None:
    catalogue.serve({"audit": one()})
    assert OrvikEventParser().init({**AUDIT_OPTIONS, **options}) is False
    assert len(log.errors) == 1 and named in log.errors[0] and len(log.errors[0]) < 300


def test_long_catalogue_field_at_reload_keeps_the_one_in_use(catalogue: StandInCatalogue, log: RecordingLogger) -> None:
    started(catalogue, {"audit": {"k": [event("old")]}}).deinit()
    catalogue.serve({"audit": {"k": [event("long-one", filter_values={LONG: ["x"]})]}})
    parser = OrvikEventParser()
    assert parser.init(AUDIT_OPTIONS) is True
    assert len(log.errors) == 1 and "keeping the one in use" in log.errors[0] and "long-one" in log.errors[0]
    msg = Message({".auditd.key": "k"})
    assert parser.parse(msg) is True and msg.get(".orvik.event") == b"old"


def load_matcher_afresh() -> Any:
    spec = importlib.util.spec_from_file_location(mod_orvik_matcher.__name__, mod_orvik_matcher.__file__)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_use_takes_a_matcher_of_any_load() -> None:
    fresh = load_matcher_afresh()
    assert fresh.Matcher is not Matcher
    for parser, matcher in ((ParserBase(), fresh.Matcher(one(), "t.")), (fresh.ParserBase(), Matcher(one(), "t."))):
        parser.use(matcher, "g")
        assert parser.matcher is matcher
        msg = Message({"g": "k"})
        assert parser.parse(msg) is True and msg.get("t.event") == b"E"


def test_use_refuses_what_it_cannot_match_with() -> None:
    parser = ParserBase()
    # Objects of the module's other type, of a subclass of it, of another extension's type.
    for stranger in ({}, ParserBase(), OrvikEventParser(), load_matcher_afresh().ParserBase(), re.compile("x")):
        with pytest.raises(TypeError, match="must be Matcher or None"):
            parser.use(stranger, "g")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="group-field"):
        parser.use(None, LONG)
    assert parser.matcher is None and parser.group_field == b"" and parser.drop_unmatched is False


# --------------------------------------------------------------------------- match, explain and parse agree

STEPS = [
    # (fields, condition, field, seen) of the first event of INDEX_K for a message of group k
    ({}, "filter-values", ".s", b""),
    ({".s": "59"}, "filter-values", ".s", b"59"),
    ({".s": "257", ".exe": "/usr/bin/dpkg"}, "exclude-values", ".exe", b"/usr/bin/dpkg"),
    ({".s": "257", ".exe": "/bin/vi"}, "filter-regular-expressions", ".uid", b""),
    ({".s": "257", ".exe": "/bin/vi", ".uid": "abc"}, "filter-regular-expressions", ".uid", b"abc"),
    # Invalid UTF-8 decodes to U+FFFD, a listed value: the next check is the one that fails.
    ({".s": b"\xff", ".exe": "/bin/vi", ".uid": "abc"}, "filter-regular-expressions", ".uid", b"abc"),
]
WRITE = event(
    "write",
    filter_values={".s": ["257", "\ufffd"]},
    exclude_values={".exe": ["/usr/bin/dpkg"]},
    filter_regular_expressions={".uid": re.compile(r"^\d+$")},
    message_syslog_facility=10,
)
INDEX_K: Groups = {"k": [WRITE, event("rest", message_syslog_priority=6)]}


@pytest.mark.parametrize(("fields", "condition", "field", "seen"), STEPS)
def test_explain_names_the_first_failed_check(
    fields: dict[str, str | bytes], condition: str, field: str, seen: bytes
) -> None:
    matcher = Matcher(INDEX_K, ".orvik.")
    raw = {k.encode(): v.encode() if isinstance(v, str) else v for k, v in fields.items()}
    first, second = matcher.explain(raw, b"k")
    assert (first.event, first.matched, first.condition, first.field, first.seen) == ("write", False, condition, field, seen)
    assert first.step_limit_hit is False
    expected = {"filter-values": {b"257", "\ufffd"}, "exclude-values": {b"/usr/bin/dpkg"}}.get(condition)
    assert first.expected == (expected if expected is not None else WRITE["filter-regular-expressions"][".uid"])
    assert second.matched is True and matcher.match(raw, b"k") == ("rest", ((b".orvik.event", b"rest"), (b".orvik.severity", b"6")), None, 6)


def test_match_gives_what_parse_sets() -> None:
    matcher = Matcher(INDEX_K, "t.")
    raw = {b".s": b"257", b".exe": b"/bin/vi", b".uid": b"0"}
    found = matcher.match(raw, b"k")
    assert found is not None and (found.event, found.facility, found.severity) == ("write", 10, None)
    assert [v.matched for v in matcher.explain(raw, b"k")] == [True, True]
    parser = ParserBase()
    parser.use(matcher, "g")
    msg = Message({"g": "k", **{k.decode(): v for k, v in raw.items()}}, pri=13)
    assert parser.parse(msg) is True
    assert {k: msg.fields[k] for k, _ in found.fields} == dict(found.fields)
    assert msg.pri_calls == [10 * 8 + 5]
    assert matcher.match(raw, b"other") is None and matcher.explain(raw, b"other") == []


@settings(max_examples=300, deadline=None)
@given(
    groups=st.dictionaries(st.sampled_from(["", "a", "\ufffd"]), st.lists(EVENTS, min_size=1, max_size=4), max_size=3),
    messages=st.lists(st.dictionaries(st.sampled_from(["f1", "f2", "g"]), RAW), min_size=1, max_size=8),
)
def test_match_explain_and_parse_agree_with_the_model(groups: Groups, messages: list[dict[str, bytes]]) -> None:
    for group, events in groups.items():
        for number, settings_ in enumerate(events):
            settings_["event-id"] = f"{group!r}-{number}"
    matcher = Matcher(groups, ".orvik.")
    parser = ParserBase()
    parser.use(matcher, "g")
    for fields in messages:
        expected = model(groups, fields)
        raw = {k.encode(): v for k, v in fields.items()}
        group = raw.get(b"g", b"")
        found = matcher.match(raw, group)
        verdicts = matcher.explain(raw, group)
        first = next((v.event for v in verdicts if v.matched), None)
        msg = Message(dict(fields))
        parser.parse(msg)
        tagged = msg.get(".orvik.event")
        assert (found.event if found else None) == first == (tagged.decode() if tagged else None) == expected
        for verdict in verdicts:
            if not verdict.matched:
                assert verdict.field is not None and verdict.seen == raw.get(verdict.field.encode(), b"")


def test_errors_of_the_message_propagate() -> None:
    class Broken(Message):
        def __getitem__(self, key: bytes) -> bytes:
            if key == b".s":
                raise RuntimeError("no field")
            return super().__getitem__(key)

    parser = ParserBase()
    parser.use(Matcher(INDEX_K, "t."), "g")
    with pytest.raises(RuntimeError, match="no field"):
        parser.parse(Broken({"g": "k"}))


# --------------------------------------------------------------------------- the pattern factory


class Bounded:
    """A searcher whose bound is hit on subjects holding "slow"; counts what it is asked."""

    def __init__(self, pattern: re.Pattern[Any]) -> None:
        self.pattern = pattern
        self.subjects: list[object] = []

    def search(self, subject: str | bytes) -> bool | None:
        self.subjects.append(subject)
        if (b"slow" if isinstance(subject, bytes) else "slow") in subject:
            return None
        return self.pattern.search(subject) is not None  # type: ignore[arg-type]


def test_the_factory_is_called_once_per_pattern_and_answers_for_it() -> None:
    made: list[Bounded] = []

    def factory(pattern: re.Pattern[Any]) -> Bounded:
        made.append(Bounded(pattern))
        return made[-1]

    shared = event("shared", filter_regular_expressions={"f": re.compile("^a"), "r": re.compile(rb"\xff")})
    matcher = Matcher({"k": [shared], "j": [shared]}, "p.", factory)
    assert [b.pattern.pattern for b in made] == ["^a", rb"\xff"]
    assert matcher.match({b"f": b"ab\xfe", b"r": b"\xff"}, b"j") is not None
    assert made[0].subjects == ["ab\ufffd"] and made[1].subjects == [b"\xff"]
    with pytest.raises(TypeError, match="search"):
        Matcher({"k": [shared]}, "p.", lambda p: object())


def test_a_bound_hit_fails_the_pattern_and_is_reported_once_per_pattern_per_matcher() -> None:
    reports: list[tuple[str, str, object]] = []
    groups = {"k": [event("slow-one", filter_regular_expressions={"f": re.compile("a")}), event("next")]}

    def build() -> Matcher:
        return Matcher(groups, "p.", Bounded, lambda *args: reports.append(args))

    matcher = build()
    for _ in range(3):
        verdict = matcher.explain({b"f": b"a slow a"}, b"k")[0]
        assert verdict.matched is False and verdict.step_limit_hit is True
        found = matcher.match({b"f": b"a slow a"}, b"k")
        assert found is not None and found.event == "next"
    assert [(e, f) for e, f, _ in reports] == [("slow-one", "f")] and isinstance(reports[0][2], Bounded)
    found = matcher.match({b"f": b"a"}, b"k")
    assert found is not None and found.event == "slow-one"
    build().match({b"f": b"slow"}, b"k")
    assert len(reports) == 2


def test_the_parser_logs_a_bound_hit_once(
    catalogue: StandInCatalogue, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(parser_module, "_pattern_factory", lambda limit: Bounded)
    index = {"audit": {"k": [event("slow-one", filter_regular_expressions={"f": re.compile("a")})]}}
    parser = started(catalogue, index, regex_step_limit="500")
    for _ in range(3):
        msg = Message({".auditd.key": "k", "f": "slow a"})
        assert parser.parse(msg) is True and msg.get(".orvik.event") is None
    assert len(log.errors) == 1
    assert "slow-one" in log.errors[0] and "'f'" in log.errors[0] and "500" in log.errors[0]


def test_a_cycle_through_a_searcher_is_collected() -> None:
    import gc
    import weakref

    made: list[Bounded] = []

    def factory(pattern: re.Pattern[Any]) -> Bounded:
        made.append(Bounded(pattern))
        return made[-1]

    matcher = Matcher(one(filter_regular_expressions={"f": re.compile("a")}), "p.", factory)
    made[0].back = matcher  # type: ignore[attr-defined]
    searcher = weakref.ref(made[0])
    made.clear()
    del matcher
    gc.collect()
    assert searcher() is None
