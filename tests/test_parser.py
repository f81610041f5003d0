"""The syslog-ng parser against a stand-in catalogue and a dict-backed message."""

from __future__ import annotations

import json
import os
import re
import sys
import types
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from syslog_ng_mod_orvik import parser as parser_module
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import PACKAGED_SETTINGS_DIR
from syslog_ng_mod_orvik.parser import OrvikEventParser
from syslog_ng_mod_orvik.status import DaemonStatus, read_status

Groups = dict[str, list[dict[str, Any]]]
Catalogue = dict[str, Groups]


class Message:
    """Behaves like syslog-ng's message: bytes values, b"" for a missing field."""

    def __init__(self, fields: dict[str, bytes | str], pri: int = 13) -> None:
        self.fields = {k.encode(): v.encode() if isinstance(v, str) else v for k, v in fields.items()}
        self.pri = pri
        self.pri_calls: list[int] = []

    def __getitem__(self, key: bytes) -> bytes:
        if key == b"FACILITY_NUM":
            return str(self.pri >> 3).encode()
        if key == b"LEVEL_NUM":
            return str(self.pri & 7).encode()
        return self.fields.get(key, b"")

    def __setitem__(self, key: bytes, value: bytes) -> None:
        self.fields[key] = value

    def set_pri(self, pri: int) -> None:
        self.pri = pri
        self.pri_calls.append(pri)

    def get(self, key: str) -> bytes | None:
        return self.fields.get(key.encode())


class TypedMessage(Message):
    """Behaves like syslog-ng 4's message: KeyError for a missing field, the priority numbers as
    int, and a typed pair's own value."""

    def __getitem__(self, key: bytes) -> Any:
        if key == b"FACILITY_NUM":
            return self.pri >> 3
        if key == b"LEVEL_NUM":
            return self.pri & 7
        return self.fields[key]


class RecordingLogger:
    def __init__(self) -> None:
        self.errors: list[str] = []
        self.warnings: list[str] = []
        self.infos: list[str] = []

    def error(self, text: str) -> None:
        self.errors.append(text)

    def warning(self, text: str) -> None:
        self.warnings.append(text)

    def info(self, text: str) -> None:
        self.infos.append(text)


class StandInCatalogue:
    """Stands in for the events module and the decorators module, as the parser imports them."""

    def __init__(self) -> None:
        self.source: Callable[[], Catalogue] = dict
        self.packaged: Catalogue = {}
        self.instance: Any = None
        self.builds = 0
        # The arguments of each load from files, in order.
        self.loads: list[tuple[Any, ...]] = []
        # What the settings files look like; None: different at every look, as if always changed.
        self.fingerprint: object | None = None
        outer = self

        class Events:
            def __init__(self, index: Catalogue | None = None) -> None:
                outer.builds += 1
                self.index = outer.source() if index is None else index

            def get_event_groups(self, message_type: str) -> Groups | None:
                return self.index.get(message_type)

        class Singleton:
            __wrapped__ = Events

            def __call__(self) -> Any:
                if outer.instance is None:
                    outer.instance = Events()
                return outer.instance

        self.singleton = Singleton()

    def replace_instance(self, cls: Any, obj: Any) -> None:
        assert cls is self.singleton
        self.instance = obj

    def current_instance(self, cls: Any) -> Any:
        assert cls is self.singleton
        return self.instance

    def load_catalogue(self, *places: Any, **named: Any) -> Any:
        """What the package's loading module returns, around a fresh stand-in instance: the
        served index when no place is named, the packaged one for the packaged folder alone."""
        # The parser's own loads keep only what matching needs.
        daemons = named.pop("matching_only", False)
        for daemons_own in ("known_patterns", "keep_as_read"):
            named.pop(daemons_own, None)
        self.loads.append((*places, *named.values()))
        if not places and not named:
            assert daemons
            return self.loaded(self.singleton.__wrapped__(), ("/stand-in",))
        assert places == (PACKAGED_SETTINGS_DIR,) and named == {"user_file": None, "local_dir": None}
        return self.loaded(self.singleton.__wrapped__(self.packaged), (str(PACKAGED_SETTINGS_DIR),))

    def settings_fingerprint(self) -> object:
        return object() if self.fingerprint is None else self.fingerprint

    def catalogue_from_settings(self, settings: dict[str, dict[str, Any]]) -> Any:
        """The index back from settings as ``loaded`` gives them (each event in one group)."""
        index: Catalogue = {}
        for event_id, values in settings.items():
            group = index.setdefault(values["message-type"], {}).setdefault(values["message-group-values"][0], [])
            group.append(event(event_id))
        return self.loaded(self.singleton.__wrapped__(index), ())

    @staticmethod
    def loaded(instance: Any, dirs: tuple[str, ...]) -> Any:
        # The settings as read, for the saved catalogue: each event's identifier, type and group.
        settings = {e["event-id"]: {"event-id": e["event-id"], "enabled": "1", "message-type": message_type,
                                    "message-group-values": [group]}
                    for message_type, groups in instance.index.items()
                    for group, events in groups.items() for e in events}
        return types.SimpleNamespace(events=instance, settings=settings, warnings=(), files=(), origins={},
                                     settings_dirs=dirs, user_file=None, events_per_file=dict, patterns={}, kept=None,
                                     message_types=lambda: list(instance.index))

    def publish(self, loaded: Any) -> None:
        self.replace_instance(self.singleton, loaded.events)

    def serve(self, catalogue: Catalogue) -> None:
        self.source = lambda: catalogue

    def fail(self, exc: Exception) -> None:
        def raising() -> Catalogue:
            raise exc

        self.source = raising


@pytest.fixture
def log(monkeypatch: pytest.MonkeyPatch) -> RecordingLogger:
    recorder = RecordingLogger()
    monkeypatch.setattr(parser_module, "logger", recorder)
    return recorder


@pytest.fixture
def catalogue(monkeypatch: pytest.MonkeyPatch, log: RecordingLogger) -> Iterator[StandInCatalogue]:
    standin = StandInCatalogue()
    events = types.ModuleType("syslog_ng_mod_orvik.config.mod_orvik_events")
    events.ModOrvikEvents = standin.singleton  # type: ignore[attr-defined]
    decorators = types.ModuleType("syslog_ng_mod_orvik.common.mod_orvik_decorators")
    decorators.replace_instance = standin.replace_instance  # type: ignore[attr-defined]
    decorators.current_instance = standin.current_instance  # type: ignore[attr-defined]
    loading = types.ModuleType("syslog_ng_mod_orvik.loading")
    loading.load_catalogue = standin.load_catalogue  # type: ignore[attr-defined]
    loading.catalogue_from_settings = standin.catalogue_from_settings  # type: ignore[attr-defined]
    loading.publish = standin.publish  # type: ignore[attr-defined]
    loading.settings_fingerprint = standin.settings_fingerprint  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, events.__name__, events)
    monkeypatch.setitem(sys.modules, decorators.__name__, decorators)
    monkeypatch.setitem(sys.modules, loading.__name__, loading)
    new_process(monkeypatch)
    yield standin


def new_process(monkeypatch: pytest.MonkeyPatch) -> None:
    """The parser module's memory of earlier loads, empty as in a daemon that just started."""
    for name in ("_in_force", "_events_by_type", "_events_per_file", "_status_entries", "_last_read", "_matchers",
                 "_searchers", "_patterns"):
        monkeypatch.setattr(parser_module, name, type(getattr(parser_module, name))())


def event(event_id: str, **keys: Any) -> dict[str, Any]:
    settings = {"event-id": event_id}
    settings.update({k.replace("_", "-"): v for k, v in keys.items()})
    return settings


AUDIT_OPTIONS = {"message_type": "audit", "group_field": ".auditd.key"}


def started(catalogue: StandInCatalogue, index: Catalogue, **options: str) -> OrvikEventParser:
    catalogue.serve(index)
    parser = OrvikEventParser()
    assert parser.init({**AUDIT_OPTIONS, **options}) is True
    return parser


def tags(msg: Message) -> tuple[str | None, str | None, str | None]:
    found = (msg.get(".orvik.event"), msg.get(".orvik.facility"), msg.get(".orvik.severity"))
    return tuple(v.decode() if v is not None else None for v in found)  # type: ignore[return-value]


# --------------------------------------------------------------------------- options


@pytest.mark.parametrize(
    ("options", "named"),
    [
        ({"group_field": ".auditd.key"}, "message-type"),
        ({"message_type": "audit"}, "group-field"),
        ({"message_type": "", "group_field": ".auditd.key"}, "message-type"),
        ({**AUDIT_OPTIONS, "group_fields": "x"}, "group-fields"),
        ({**AUDIT_OPTIONS, "drop_unmatched": "maybe"}, "drop-unmatched"),
        ({**AUDIT_OPTIONS, "refuse_broken_catalogue": "maybe"}, "refuse-broken-catalogue"),
    ],
)
def test_bad_options_fail_init_naming_the_option(
    catalogue: StandInCatalogue, log: RecordingLogger, options: dict[str, str], named: str
) -> None:
    assert OrvikEventParser().init(options) is False
    assert len(log.errors) == 1 and named in log.errors[0]
    assert catalogue.builds == 0


@pytest.mark.parametrize(("drop", "expected"), [("yes", False), ("no", True), ("YES", False)])
def test_drop_unmatched(catalogue: StandInCatalogue, drop: str, expected: bool) -> None:
    index = {"audit": {"k": [event("E", filter_values={".auditd.syscall": ["257"]})]}}
    parser = started(catalogue, index, drop_unmatched=drop)
    assert parser.parse(Message({".auditd.key": "k", ".auditd.syscall": "59"})) is expected
    assert parser.parse(Message({".auditd.key": "other"})) is expected
    assert parser.parse(Message({".auditd.key": "k", ".auditd.syscall": "257"})) is True


def test_prefix_option_names_the_fields(catalogue: StandInCatalogue) -> None:
    index = {"audit": {"k": [event("E", message_syslog_facility=4, message_syslog_priority=2)]}}
    parser = started(catalogue, index, prefix="tag.")
    msg = Message({".auditd.key": "k"})
    assert parser.parse(msg) is True
    assert (msg.get("tag.event"), msg.get("tag.facility"), msg.get("tag.severity")) == (b"E", b"4", b"2")
    assert msg.get(".orvik.event") is None


# --------------------------------------------------------------------------- matching

OPENAT_WRITE = event(
    "etc-write",
    filter_values={".auditd.syscall": ["257", "2"], ".auditd.a2": ["241", "c2"]},
    exclude_values={".auditd.exe": ["/usr/sbin/logrotate"]},
    message_syslog_facility=10,
    message_syslog_priority=4,
)
ANY_EXEC = event(
    "exec", filter_values={".auditd.syscall": ["59"]}, filter_regular_expressions={".auditd.exe": re.compile(r"/s?bin/")}
)
FALLBACK = event("etc-other", message_syslog_priority=6)
INDEX: Catalogue = {"audit": {"etc": [OPENAT_WRITE, ANY_EXEC, FALLBACK], "": [event("no-key")]}}


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        # Every filter field holds a listed value: the first event in index order wins.
        ({".auditd.syscall": "257", ".auditd.a2": "241", ".auditd.exe": "/usr/bin/vim"}, ("etc-write", "10", "4")),
        ({".auditd.syscall": "2", ".auditd.a2": "c2"}, ("etc-write", "10", "4")),
        # A read-only open and an excluded program fall through to the catch-all event.
        ({".auditd.syscall": "257", ".auditd.a2": "0"}, ("etc-other", None, "6")),
        ({".auditd.syscall": "257", ".auditd.a2": "241", ".auditd.exe": "/usr/sbin/logrotate"}, ("etc-other", None, "6")),
        # A missing filter field holds no value.
        ({".auditd.syscall": "257"}, ("etc-other", None, "6")),
        # Regular expressions search anywhere in the field.
        ({".auditd.syscall": "59", ".auditd.exe": "/usr/bin/id"}, ("exec", None, None)),
        ({".auditd.syscall": "59", ".auditd.exe": "/opt/tool"}, ("etc-other", None, "6")),
    ],
)
def test_first_matching_event_in_group(
    catalogue: StandInCatalogue, fields: dict[str, str], expected: tuple[str | None, ...]
) -> None:
    parser = started(catalogue, INDEX)
    msg = Message({".auditd.key": "etc", **fields})
    assert parser.parse(msg) is True
    assert tags(msg) == expected


@pytest.mark.parametrize(
    ("group", "expected"),
    [("other", None), ("(null)", None), ("", "no-key"), ("ETC", None)],
)
def test_group_value_selects_the_events(catalogue: StandInCatalogue, group: str, expected: str | None) -> None:
    parser = started(catalogue, INDEX)
    msg = Message({".auditd.key": group, ".auditd.syscall": "257", ".auditd.a2": "241"})
    assert parser.parse(msg) is True
    assert tags(msg)[0] == expected
    if expected is None:
        assert msg.pri_calls == [] and set(msg.fields) == {b".auditd.key", b".auditd.syscall", b".auditd.a2"}


def test_message_type_without_events_passes_everything(catalogue: StandInCatalogue) -> None:
    catalogue.serve(INDEX)
    parser = OrvikEventParser()
    assert parser.init({"message_type": "syslog", "group_field": "PROGRAM"}) is True
    msg = Message({"PROGRAM": "etc"})
    assert parser.parse(msg) is True and tags(msg) == (None, None, None)


@pytest.mark.parametrize(
    ("settings", "fields"),
    [
        # The empty value is nobody's value, not even the empty filter value or an always-matching pattern.
        ({"filter_values": {"f": [""]}}, {}),
        ({"filter_values": {"f": ["", "x"]}}, {"f": ""}),
        ({"filter_regular_expressions": {"f": re.compile(".*")}}, {}),
        ({"filter_values": {"f": []}}, {"f": "x"}),
        ({"filter_values": {"f": ["x"]}}, {"f": "xx"}),
        ({"filter_regular_expressions": {"f": re.compile("^b")}}, {"f": "ab"}),
    ],
)
def test_no_match(catalogue: StandInCatalogue, settings: dict[str, Any], fields: dict[str, str]) -> None:
    parser = started(catalogue, {"audit": {"k": [event("E", **settings)]}}, drop_unmatched="yes")
    assert parser.parse(Message({".auditd.key": "k", **fields})) is False


@pytest.mark.parametrize(
    ("settings", "fields"),
    [
        # An empty exclude value excludes nothing; an empty field is not excluded by it.
        ({"exclude_values": {"f": [""]}}, {}),
        ({"filter_values": {"f": [1000]}}, {"f": "1000"}),
        ({"filter_values": {"f": "single"}}, {"f": "single"}),
        # Invalid UTF-8 decodes with replacement, for values and for patterns.
        ({"filter_values": {"f": ["a\ufffdb"]}}, {"f": b"a\xffb"}),
        ({"filter_regular_expressions": {"f": re.compile("^a\ufffdb$")}}, {"f": b"a\xffb"}),
        ({"filter_regular_expressions": {"f": re.compile("é")}}, {"f": "café"}),
        ({"filter_regular_expressions": {"f": re.compile(rb"\xff")}}, {"f": b"a\xffb"}),
    ],
)
def test_match(catalogue: StandInCatalogue, settings: dict[str, Any], fields: dict[str, str | bytes]) -> None:
    parser = started(catalogue, {"audit": {"k": [event("E", **settings)]}}, drop_unmatched="yes")
    msg = Message({".auditd.key": "k", **fields})
    assert parser.parse(msg) is True and tags(msg)[0] == "E"


def test_invalid_utf8_exclude_and_group(catalogue: StandInCatalogue) -> None:
    index = {"audit": {"k\ufffd": [event("E", exclude_values={"f": ["\ufffd"]})]}}
    parser = started(catalogue, index, drop_unmatched="yes")
    assert parser.parse(Message({".auditd.key": b"k\xfe", "f": b"\xc3"})) is False
    assert parser.parse(Message({".auditd.key": b"k\xfe", "f": b"ok"})) is True


@pytest.mark.parametrize(
    ("facility", "severity", "pri", "expected"),
    [
        (10, 4, 13, [84]),
        (10, None, 11, [83]),  # severity stays the message's 3
        (None, 2, 27, [26]),  # facility stays the message's 3
        (None, None, 13, []),
        (0, 0, 13, [0]),  # kern.emerg is a priority, not an absent one
    ],
)
def test_priority(
    catalogue: StandInCatalogue, facility: int | None, severity: int | None, pri: int, expected: list[int]
) -> None:
    index = {"audit": {"k": [event("E", message_syslog_facility=facility, message_syslog_priority=severity)]}}
    parser = started(catalogue, index)
    msg = Message({".auditd.key": "k"}, pri=pri)
    assert parser.parse(msg) is True
    assert msg.pri_calls == expected
    assert tags(msg) == (
        "E",
        None if facility is None else str(facility),
        None if severity is None else str(severity),
    )


@pytest.mark.parametrize(("settings", "fields", "pri", "expected"), [
    # Priority numbers as int: compared as their text, as syslog-ng 3.38 gives them.
    ({"filter_values": {"FACILITY_NUM": ["4", "10"]}}, {}, 38, "E"),
    ({"filter_values": {"FACILITY_NUM": ["4", "10"]}}, {}, 13, None),
    ({"filter_values": {"LEVEL_NUM": ["6"]}, "message_syslog_facility": 10}, {}, 38, "E"),
    # A missing field is empty: it holds no value, matches no pattern, excludes nothing.
    ({"filter_values": {"absent": ["x"]}}, {}, 13, None),
    ({"filter_regular_expressions": {"absent": re.compile("^$")}}, {}, 13, None),
    ({"exclude_values": {"absent": ["x"]}}, {}, 13, "E"),
    # Typed pairs in their text form.
    ({"filter_values": {"n": ["42"]}}, {"n": 42}, 13, "E"),
    ({"filter_values": {"b": ["true"]}}, {"b": True}, 13, "E"),
    ({"filter_values": {"s": ["é"]}}, {"s": "é"}, 13, "E"),
])
def test_syslog_ng_4_reads(catalogue: StandInCatalogue, settings: dict[str, Any], fields: dict[str, Any],
                           pri: int, expected: str | None) -> None:
    parser = started(catalogue, {"audit": {"k": [event("E", **settings)]}}, drop_unmatched="yes")
    msg = TypedMessage({".auditd.key": "k"}, pri=pri)
    msg.fields.update((k.encode(), v) for k, v in fields.items())
    assert parser.parse(msg) is (expected is not None)
    assert tags(msg)[0] == expected


def test_syslog_ng_4_missing_group_field_is_unmatched(catalogue: StandInCatalogue) -> None:
    parser = started(catalogue, {"audit": {"k": [event("E")], "": [event("F")]}}, drop_unmatched="yes")
    # The group value read as b"": only an event filed under the empty value could take it.
    msg = TypedMessage({})
    assert parser.parse(msg) is True and tags(msg)[0] == "F"


# --------------------------------------------------------------------------- against a plain model


def model(groups: Groups | None, fields: dict[str, bytes]) -> str | None:
    """The matching rule written plainly: decode everything, walk the group's events in order."""

    def text(name: str) -> str:
        return fields.get(name, b"").decode("utf-8", "replace")

    for settings in (groups or {}).get(text("g"), []):
        includes = settings.get("filter-values", {})
        excludes = settings.get("exclude-values", {})
        patterns = settings.get("filter-regular-expressions", {})
        if (
            all(text(n) and text(n) in v for n, v in includes.items())
            and not any(text(n) and text(n) in v for n, v in excludes.items())
            and all(text(n) and p.search(text(n)) for n, p in patterns.items())
        ):
            return str(settings["event-id"])
    return None


VALUES = st.sampled_from(["", "a", "b", "ab", "\ufffd", "a\ufffd"])
RAW = st.sampled_from([b"", b"a", b"b", b"ab", b"\xff", b"a\xfe", b"a\xef\xbf\xbd"])
NAMES = st.sampled_from(["f1", "f2", "g"])
PATTERNS = st.sampled_from(["a", "^b", "b$", ".*", "\ufffd"]).map(re.compile)
EVENTS = st.builds(
    lambda fv, ev, rx: {"filter-values": fv, "exclude-values": ev, "filter-regular-expressions": rx},
    st.dictionaries(NAMES, st.lists(VALUES, max_size=3), max_size=2),
    st.dictionaries(NAMES, st.lists(VALUES, max_size=3), max_size=2),
    st.dictionaries(NAMES, PATTERNS, max_size=2),
)
GROUPS = st.dictionaries(VALUES, st.lists(EVENTS, min_size=1, max_size=4), max_size=3)


@settings(max_examples=300, deadline=None)
@given(groups=GROUPS, messages=st.lists(st.dictionaries(NAMES, RAW), min_size=1, max_size=8))
def test_parser_agrees_with_plain_model(groups: Groups, messages: list[dict[str, bytes]]) -> None:
    for group, events in groups.items():
        for number, settings in enumerate(events):
            settings["event-id"] = f"{group!r}-{number}"
    parser = OrvikEventParser()
    parser.use(parser_module.build_matcher(groups, ".orvik."), "g")
    for fields in messages:
        msg = Message(dict(fields))
        parser.parse(msg)
        found = msg.get(".orvik.event")
        assert (found.decode() if found else None) == model(groups, fields)


# --------------------------------------------------------------------------- start and reload


class SettingsError(ValueError):
    pass


BROKEN = SettingsError("/etc/orvik/user.toml, line 3, event 'etc-write', key 'enabled': not a string")


def test_start_on_broken_catalogue_fails_with_the_error_when_asked_to(
        catalogue: StandInCatalogue, log: RecordingLogger) -> None:
    catalogue.fail(BROKEN)
    assert OrvikEventParser().init({**AUDIT_OPTIONS, "refuse_broken_catalogue": "yes"}) is False
    assert catalogue.instance is None
    assert len(log.errors) == 1 and str(BROKEN) in log.errors[0]


@pytest.mark.parametrize(
    "break_it",
    [
        lambda c: c.fail(BROKEN),
        lambda c: c.fail(re.error("unterminated character set")),
        # Loads, but cannot be compiled into matchers: still not whole.
        lambda c: c.serve({"audit": {"k": [event("E", message_syslog_facility="authpriv")]}}),
        lambda c: c.serve({"audit": {"k": [{"filter-values": {}}]}}),
    ],
)
def test_reload_on_broken_catalogue_keeps_the_one_in_use(
    catalogue: StandInCatalogue, log: RecordingLogger, break_it: Callable[[StandInCatalogue], None]
) -> None:
    first = started(catalogue, {"audit": {"k": [event("old")]}})
    in_use = catalogue.instance
    first.deinit()
    break_it(catalogue)
    second = OrvikEventParser()
    assert second.init(AUDIT_OPTIONS) is True
    assert catalogue.instance is in_use
    assert len(log.errors) == 1 and "keeping the one in use" in log.errors[0]
    msg = Message({".auditd.key": "k"})
    assert second.parse(msg) is True and tags(msg)[0] == "old"


def test_reload_reads_the_catalogue_afresh(catalogue: StandInCatalogue, log: RecordingLogger) -> None:
    started(catalogue, {"audit": {"k": [event("old")]}}).deinit()
    in_use = catalogue.instance
    second = started(catalogue, {"audit": {"k": [event("new")], "j": [event("added")]}})
    assert catalogue.builds == 2 and catalogue.instance is not in_use
    assert catalogue.instance.get_event_groups("audit")["j"][0]["event-id"] == "added"
    for group, expected in [("k", "new"), ("j", "added")]:
        msg = Message({".auditd.key": group})
        second.parse(msg)
        assert tags(msg)[0] == expected
    assert log.errors == []


def test_catalogue_that_cannot_be_imported_fails_init(
    monkeypatch: pytest.MonkeyPatch, log: RecordingLogger
) -> None:
    monkeypatch.setitem(sys.modules, "syslog_ng_mod_orvik.config.mod_orvik_events", None)
    assert OrvikEventParser().init(AUDIT_OPTIONS) is False
    assert "cannot be imported" in log.errors[0]


# --------------------------------------------------------------------------- a start with broken settings

SAVED_INDEX: Catalogue = {"audit": {"k": [event("saved-one"), event("saved-two")]}}
PACKAGED_INDEX: Catalogue = {"audit": {"k": [event("packaged")]}, "syslog": {"sshd": [event("packaged-sshd")]}}


def state_dir() -> Path:
    return Path(os.environ["ORVIK_STATE_DIR"])


def status() -> DaemonStatus:
    return read_status(Path(os.environ["ORVIK_STATUS_FILE"]))


def tagged(parser: OrvikEventParser, group: str = "k") -> str | None:
    msg = Message({".auditd.key": group})
    assert parser.parse(msg) is True
    return tags(msg)[0]


def restarted_on_broken(catalogue: StandInCatalogue, monkeypatch: pytest.MonkeyPatch,
                        **options: str) -> OrvikEventParser:
    """The daemon of an earlier start gone, a new one starts while the settings are broken."""
    new_process(monkeypatch)
    catalogue.instance = None
    catalogue.fail(BROKEN)
    parser = OrvikEventParser()
    assert parser.init({**AUDIT_OPTIONS, **options}) is True
    return parser


def test_start_on_broken_catalogue_tags_with_the_saved_one(
        catalogue: StandInCatalogue, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch) -> None:
    catalogue.packaged = PACKAGED_INDEX
    started(catalogue, SAVED_INDEX).deinit()
    parser = restarted_on_broken(catalogue, monkeypatch)
    assert tagged(parser) == "saved-one"
    (line,) = log.errors
    assert line.startswith("orvik parser (message-type 'audit', group-field '.auditd.key'): the event catalogue "
                           "cannot be loaded, so this parser tags with the catalogue last loaded on this host (saved ")
    assert f"in {state_dir() / 'saved-catalogue.json'}, read then from /stand-in, no user file)" in line
    assert line.endswith(f", 2 enabled events of this message type, until a reload loads it: SettingsError: {BROKEN}")
    (entry,) = status().parsers
    assert (entry.catalogue, entry.events, entry.settings_dirs) == ("saved", 2, ("/stand-in",))
    assert entry.last_refusal is not None and entry.last_refusal.message == f"SettingsError: {BROKEN}"
    assert catalogue.loads == [(), ()]  # the packaged catalogue was not needed


def test_start_on_broken_catalogue_without_a_saved_one_tags_with_the_packaged_one(
        catalogue: StandInCatalogue, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch) -> None:
    catalogue.packaged = PACKAGED_INDEX
    parser = restarted_on_broken(catalogue, monkeypatch)
    assert tagged(parser) == "packaged"
    assert catalogue.loads == [(), (PACKAGED_SETTINGS_DIR, None, None)]
    (line,) = log.errors
    assert (f"cannot be loaded, so this parser tags with the packaged catalogue alone ({PACKAGED_SETTINGS_DIR}, "
            f"no local settings, no user file), 1 enabled events of this message type, until a reload loads it: "
            f"SettingsError: {BROKEN}") in line
    assert status().parsers[0].catalogue == "packaged"


def owned_by_nobody(path: Path) -> None:
    os.chown(path, 65534, 65534)


def group_writable(path: Path) -> None:
    path.chmod(0o664)


def corrupt(path: Path) -> None:
    path.write_text(path.read_text()[:-10])


@pytest.mark.parametrize(
    ("spoil", "reason"),
    [
        (owned_by_nobody, "the saved catalogue is owned by"),
        (group_writable, "the saved catalogue is writable by its group"),
        (corrupt, "the saved catalogue is corrupt"),
        (lambda path: path.chmod(0o666), "the saved catalogue is writable by every user"),
    ],
)
def test_a_saved_catalogue_that_cannot_be_trusted_gives_way_to_the_packaged_one(
        catalogue: StandInCatalogue, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch,
        spoil: Callable[[Path], None], reason: str) -> None:
    if os.geteuid() != 0 and spoil is owned_by_nobody:
        pytest.skip("only root gives a file away")
    catalogue.packaged = PACKAGED_INDEX
    started(catalogue, SAVED_INDEX).deinit()
    spoil(state_dir() / "saved-catalogue.json")
    parser = restarted_on_broken(catalogue, monkeypatch)
    assert tagged(parser) == "packaged"
    refused, fallen_back = log.errors
    assert refused.startswith("orvik parser (message-type 'audit', group-field '.auditd.key'): the saved catalogue "
                              f"is refused: EventSettingsError: {state_dir() / 'saved-catalogue.json'}: {reason}")
    assert "tags with the packaged catalogue alone" in fallen_back and str(BROKEN) in fallen_back


def test_only_a_load_that_changed_the_catalogue_is_saved(catalogue: StandInCatalogue) -> None:
    saved = state_dir() / "saved-catalogue.json"
    started(catalogue, SAVED_INDEX).deinit()
    first = saved.stat()
    assert (state_dir().stat().st_mode & 0o777, first.st_mode & 0o777) == (0o755, 0o644)
    started(catalogue, SAVED_INDEX).deinit()
    assert saved.stat().st_ino == first.st_ino
    started(catalogue, {"audit": {"k": [event("changed")]}}).deinit()
    assert saved.stat().st_ino != first.st_ino
    assert list(json.loads(saved.read_text())["settings"]) == ["changed"]
    assert sorted(p.name for p in state_dir().iterdir()) == ["saved-catalogue.json"]


def test_options_move_the_state_and_status(catalogue: StandInCatalogue, tmp_path: Path) -> None:
    started(catalogue, SAVED_INDEX, state_dir=str(tmp_path / "state"), status_file=str(tmp_path / "s.json"))
    assert (tmp_path / "state" / "saved-catalogue.json").is_file()
    assert read_status(tmp_path / "s.json").parsers[0].catalogue == "loaded"
    assert not state_dir().exists()


def test_a_second_parser_at_start_tags_with_the_fallback_and_says_so(
        catalogue: StandInCatalogue, log: RecordingLogger, monkeypatch: pytest.MonkeyPatch) -> None:
    catalogue.packaged = PACKAGED_INDEX
    restarted_on_broken(catalogue, monkeypatch)
    syslog = OrvikEventParser()
    assert syslog.init({"message_type": "syslog", "group_field": "PROGRAM"}) is True
    msg = Message({"PROGRAM": "sshd"})
    assert syslog.parse(msg) is True and tags(msg)[0] == "packaged-sshd"
    second = log.errors[1]
    assert second.startswith("orvik parser (message-type 'syslog', group-field 'PROGRAM'): the event catalogue "
                             "cannot be loaded, so this parser tags with the packaged catalogue alone")
    assert ", 1 enabled events of this message type, until a reload loads it" in second
    assert [(e.message_type, e.catalogue, e.events) for e in status().parsers] == [
        ("audit", "packaged", 1), ("syslog", "packaged", 1)]


def test_a_file_that_stays_broken_is_reported_at_every_reload(
        catalogue: StandInCatalogue, log: RecordingLogger) -> None:
    started(catalogue, SAVED_INDEX).deinit()
    catalogue.fail(BROKEN)
    refusals = []
    for _reload in range(3):
        parser = OrvikEventParser()
        assert parser.init(AUDIT_OPTIONS) is True
        assert tagged(parser) == "saved-one"
        refusals.append(status().parsers[0].last_refusal)
        parser.deinit()
    assert len(log.errors) == 3
    assert all("cannot be reloaded, keeping the one in use (the catalogue loaded from /stand-in, no user file, "
               f"2 enabled events of this message type): SettingsError: {BROKEN}" in line for line in log.errors)
    assert all(r is not None and r.message == f"SettingsError: {BROKEN}" for r in refusals)
    (entry,) = status().parsers
    assert entry.catalogue == "loaded"


def test_status_after_start_and_reload(catalogue: StandInCatalogue) -> None:
    started(catalogue, SAVED_INDEX).deinit()
    after_start = status()
    assert after_start.pid == os.getpid()
    (entry,) = after_start.parsers
    assert (entry.message_type, entry.group_field, entry.catalogue, entry.events, entry.last_refusal) == (
        "audit", ".auditd.key", "loaded", 2, None)
    started(catalogue, {"audit": {"k": [event("one")], "j": [event("two"), event("three")]}})
    assert status().parsers[0].events == 3


def test_a_status_file_that_cannot_be_written_is_warned_and_stops_nothing(
        catalogue: StandInCatalogue, log: RecordingLogger, tmp_path: Path) -> None:
    (tmp_path / "file").touch()
    parser = started(catalogue, SAVED_INDEX, status_file=str(tmp_path / "file" / "status.json"))
    assert tagged(parser) == "saved-one"
    (line,) = [w for w in log.warnings if "status file" in w]
    assert f"the status file {tmp_path / 'file' / 'status.json'} cannot be written: " in line


# --------------------------------------------------------------------------- reads kept

SYSLOG_OPTIONS = {"message_type": "syslog", "group_field": "PROGRAM"}
BOTH_TYPES = {"audit": {"k": [event("audit-one")]}, "syslog": {"sshd": [event("syslog-one")]}}


def test_a_reload_with_the_files_as_they_were_read_takes_what_that_read_gave(
        catalogue: StandInCatalogue, log: RecordingLogger) -> None:
    catalogue.fingerprint = "as read"
    first = started(catalogue, BOTH_TYPES)
    in_use, matcher = catalogue.instance, first.matcher
    first.deinit()
    catalogue.serve({"audit": {"k": [event("never-read")]}})
    again = OrvikEventParser()
    assert again.init(AUDIT_OPTIONS) is True
    assert len(catalogue.loads) == 1 and catalogue.builds == 1
    assert catalogue.instance is in_use and again.matcher is matcher
    assert tagged(again) == "audit-one"
    # What a reload did still shows.
    assert any("1 enabled events of this message type" in w and "(before the reload: 1)" in w for w in log.warnings)
    assert status().parsers[0].catalogue == "loaded"


@pytest.mark.parametrize("second", ["content", "files added or removed"])
def test_a_reload_with_changed_files_reads_them_again(catalogue: StandInCatalogue, second: str) -> None:
    catalogue.fingerprint = "as read"
    started(catalogue, BOTH_TYPES).deinit()
    catalogue.fingerprint = second
    parser = started(catalogue, {"audit": {"k": [event("changed")]}})
    assert len(catalogue.loads) == 2
    assert tagged(parser) == "changed"


def test_the_parsers_of_one_start_share_one_load(catalogue: StandInCatalogue, log: RecordingLogger,
                                                   tmp_path: Path) -> None:
    catalogue.fingerprint = "as read"
    audit = started(catalogue, BOTH_TYPES)
    syslog = OrvikEventParser()
    assert syslog.init(SYSLOG_OPTIONS) is True
    assert len(catalogue.loads) == 1 and catalogue.builds == 1
    assert audit.matcher is not syslog.matcher
    msg = Message({"PROGRAM": "sshd"})
    assert syslog.parse(msg) is True and tags(msg)[0] == "syslog-one"
    assert tagged(audit) == "audit-one"
    assert [(e.message_type, e.catalogue, e.events) for e in status().parsers] == [
        ("audit", "loaded", 1), ("syslog", "loaded", 1)]
    assert log.errors == []


def test_an_unchanged_broken_file_is_refused_again_at_every_reload_without_a_new_read(
        catalogue: StandInCatalogue, log: RecordingLogger) -> None:
    catalogue.fingerprint = "good"
    started(catalogue, SAVED_INDEX).deinit()
    catalogue.fingerprint = "broken"
    catalogue.fail(BROKEN)
    for _reload in range(3):
        parser = OrvikEventParser()
        assert parser.init(AUDIT_OPTIONS) is True
        assert tagged(parser) == "saved-one"
        parser.deinit()
    assert len(catalogue.loads) == 2
    assert len(log.errors) == 3
    assert all("cannot be reloaded, keeping the one in use" in line and str(BROKEN) in line for line in log.errors)
    catalogue.fingerprint = "mended"
    catalogue.serve({"audit": {"k": [event("mended")]}})
    assert tagged(started(catalogue, {"audit": {"k": [event("mended")]}})) == "mended"
    assert len(catalogue.loads) == 3
