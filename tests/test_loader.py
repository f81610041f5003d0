"""The settings loader: TOML settings directory, INI user overrides, locations and errors."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    EventSettingsError,
    ModOrvikEventsLoader,
    enabled_flag,
)

Loader = ModOrvikEventsLoader

AUDIT = """\
# audit events
[etc-write]
enabled = true
message-type = "audit"
message-group-values = "etc-write"
note = { kept = [1, 2] }

[etc-write.filter-values]
".auditd.syscall" = "openat"
".auditd.a2" = ["O_WRONLY|O_CREAT"]

[exec]
enabled = "no"
message-type = "audit"
filter-regular-expressions = { ".auditd.exe" = '^/usr/' }
"""

SYSLOG = """\
[sshd-fail]
enabled = 1
message-type = "syslog"
message-group-values = ["sshd"]
message-syslog-facility = "auth"
message-syslog-priority = "warning"
exclude-values.MESSAGE = "x"
"""


@pytest.fixture(autouse=True)
def isolated(no_machine_places: None) -> None:
    """No machine-wide settings and no environment leak into a test."""


def write(folder: Path, files: dict[str, str | bytes]) -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        if isinstance(text, bytes):
            (folder / name).write_bytes(text)
        else:
            (folder / name).write_text(text)
    return folder


@pytest.fixture
def settings_dir(tmp_path: Path) -> Path:
    # Written out of name order; the text file and the directory are no settings files.
    folder = write(tmp_path / "settings", {"20-syslog.toml": SYSLOG, "10-audit.toml": AUDIT, "README.txt": "["})
    (folder / "99-dir.toml").mkdir()
    return folder


# --------------------------------------------------------------------------- formats and order


def test_events_in_file_name_then_file_order(settings_dir: Path) -> None:
    events = Loader.load_event_settings(settings_dir=settings_dir)
    assert list(events) == ["etc-write", "exec", "sshd-fail"]
    assert events["etc-write"] == {
        "event-id": "etc-write",
        "enabled": "1",
        "message-type": "audit",
        "message-group-values": "etc-write",
        "note": {"kept": [1, 2]},
        "filter-values": {".auditd.syscall": "openat", ".auditd.a2": ["O_WRONLY|O_CREAT"]},
    }
    assert events["exec"]["enabled"] == "0"
    assert events["exec"]["filter-regular-expressions"] == {".auditd.exe": "^/usr/"}
    assert events["sshd-fail"]["exclude-values"] == {"MESSAGE": "x"}
    assert all(settings["event-id"] == event for event, settings in events.items())


def test_each_call_returns_new_objects(settings_dir: Path) -> None:
    first = Loader.load_event_settings(settings_dir=settings_dir)
    pristine = json.dumps(first)
    first["etc-write"]["filter-values"][".auditd.a2"].append("changed")  # type: ignore[union-attr]
    first["etc-write"]["enabled"] = "0"
    del first["exec"]
    second = Loader.load_event_settings(settings_dir=settings_dir)
    assert json.dumps(second) == pristine
    assert second["etc-write"] is not first["etc-write"]
    assert second["etc-write"]["filter-values"] is not first["etc-write"]["filter-values"]


def test_empty_directory_gives_no_events(tmp_path: Path) -> None:
    assert Loader.load_event_settings(settings_dir=write(tmp_path / "empty", {})) == {}


# --------------------------------------------------------------------------- "enabled"

ENABLED_WORDS = [
    ("true", "1"), ("false", "0"), ('"TRUE"', "1"), ('"False"', "0"), ("1", "1"), ("0", "0"),
    ('"1"', "1"), ('"0"', "0"), ('"yes"', "1"), ('"No"', "0"), ('"on"', "1"), ('"OFF"', "0"),
    ('" yes "', "1"),
]


@pytest.mark.parametrize(("toml_value", "flag"), ENABLED_WORDS)
def test_enabled_words_in_settings_file(tmp_path: Path, toml_value: str, flag: str) -> None:
    folder = write(tmp_path / "s", {"a.toml": f"[e]\nenabled = {toml_value}\n"})
    assert Loader.load_event_settings(settings_dir=folder)["e"]["enabled"] == flag


@pytest.mark.parametrize(("word", "flag"), [("yes", "1"), ("NO", "0"), ("On", "1"), ("off", "0"),
                                             ("True", "1"), ("false", "0"), ("1", "1"), ("0", "0")])
def test_enabled_words_in_user_file(tmp_path: Path, word: str, flag: str) -> None:
    folder = write(tmp_path / "s", {"a.toml": "[e]\nenabled = false\n[f]\nenabled = true\n"})
    user = write(tmp_path, {"u.conf": f"[e]\nenabled = {word}\n[f]\nenabled = {word}\n"}) / "u.conf"
    events = Loader.load_event_settings(settings_dir=folder, user_file=user)
    assert events["e"]["enabled"] == events["f"]["enabled"] == flag


@given(st.sampled_from(["true", "yes", "on", "1", "false", "no", "off", "0"]), st.data())
def test_enabled_flag_ignores_case(word: str, data: st.DataObject) -> None:
    cased = "".join(data.draw(st.sampled_from([c.lower(), c.upper()])) for c in word)
    assert enabled_flag(cased) == ("1" if word in ("true", "yes", "on", "1") else "0")


@pytest.mark.parametrize("value", [2, -1, 1.0, "", "y", "enable", "truee", None, [True]])
def test_enabled_flag_refuses_other_values(value: object) -> None:
    assert enabled_flag(value) is None


# --------------------------------------------------------------------------- user overrides


def test_user_file_overrides_top_level_values(settings_dir: Path, tmp_path: Path) -> None:
    user = write(tmp_path, {"u.conf": """\
# local choices
[sshd-fail]
message-syslog-facility = authpriv
message-syslog-priority = err   ; louder

[exec]
enabled = true
"""})
    user_file = user / "u.conf"
    events = Loader.load_event_settings(settings_dir=settings_dir, user_file=user_file)
    assert list(events) == ["etc-write", "exec", "sshd-fail"]
    assert events["sshd-fail"]["message-syslog-facility"] == "authpriv"
    assert events["sshd-fail"]["message-syslog-priority"] == "err"
    assert events["sshd-fail"]["message-group-values"] == ["sshd"]
    assert events["exec"]["enabled"] == "1"
    assert Loader.source_of("sshd-fail", "message-syslog-priority") == (str(user_file), 4)
    assert Loader.source_of("sshd-fail", "message-group-values") == (str(settings_dir / "20-syslog.toml"), 4)
    assert events["etc-write"] == Loader.load_event_settings(settings_dir=settings_dir)["etc-write"]


def test_user_file_list_keys_take_one_value_per_line(settings_dir: Path, tmp_path: Path) -> None:
    user_file = write(tmp_path, {"u.conf": """\
[etc-write]
message-audit-rules =
    -w /etc/ -p wa -k etc-write
    -w /usr/local/etc/ -p wa -k etc-write
message-group-values = etc-write2
"""}) / "u.conf"
    events = Loader.load_event_settings(settings_dir=settings_dir, user_file=user_file)
    assert events["etc-write"]["message-audit-rules"] == ["-w /etc/ -p wa -k etc-write",
                                                          "-w /usr/local/etc/ -p wa -k etc-write"]
    assert events["etc-write"]["message-group-values"] == "etc-write2"


# --------------------------------------------------------------------------- locations


def test_environment_names_the_locations_at_each_call(
    settings_dir: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    other = write(tmp_path / "other", {"a.toml": "[only]\nenabled = true\n"})
    user_file = write(tmp_path, {"u.conf": "[only]\nenabled = no\n"}) / "u.conf"
    monkeypatch.setenv("ORVIK_EVENT_SETTINGS_DIR", str(settings_dir))
    assert list(Loader.load_event_settings()) == ["etc-write", "exec", "sshd-fail"]
    monkeypatch.setenv("ORVIK_EVENT_SETTINGS_DIR", str(other))
    assert Loader.load_event_settings() == {"only": {"event-id": "only", "enabled": "1"}}
    monkeypatch.setenv("ORVIK_SYSLOG_CONF", str(user_file))
    assert Loader.load_event_settings()["only"]["enabled"] == "0"
    # Explicit arguments win over the environment.
    assert list(Loader.load_event_settings(settings_dir=settings_dir, user_file="")) == [
        "etc-write", "exec", "sshd-fail"]


def test_default_locations(settings_dir: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(Loader, "default_settings_dir", settings_dir)
    assert list(Loader.load_event_settings()) == ["etc-write", "exec", "sshd-fail"]
    user_file = write(tmp_path, {"default.conf": "[exec]\nenabled = yes\n"}) / "default.conf"
    monkeypatch.setattr(Loader, "user_settings_file", user_file)
    assert Loader.load_event_settings()["exec"]["enabled"] == "1"
    assert Loader.locations() == (settings_dir, user_file, None)


def test_packaged_catalogue_stands_in_for_a_missing_default_directory() -> None:
    assert not Loader.default_settings_dir.exists()
    directory, user_file, local_dir = Loader.locations()
    assert directory == Loader.packaged_settings_dir and user_file is None and local_dir is None
    assert Loader.load_event_settings() == Loader.load_event_settings(settings_dir=Loader.packaged_settings_dir)
    assert Loader.load_event_settings()


def test_only_the_default_user_file_may_be_missing(
    settings_dir: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    assert not Loader.user_settings_file.exists()
    assert Loader.load_event_settings(settings_dir=settings_dir)["exec"]["enabled"] == "0"
    monkeypatch.setenv("ORVIK_SYSLOG_CONF", str(tmp_path / "absent.conf"))
    with pytest.raises(EventSettingsError, match="absent.conf: cannot read the user settings file: No such file"):
        Loader.load_event_settings(settings_dir=settings_dir)
    monkeypatch.delenv("ORVIK_SYSLOG_CONF")
    with pytest.raises(EventSettingsError, match="absent.conf: cannot read the user settings file: No such file"):
        Loader.load_event_settings(settings_dir=settings_dir, user_file=tmp_path / "absent.conf")


# --------------------------------------------------------------------------- bad input

# (settings files, user file or None, expected message with {dir} for the settings directory)
BAD_INPUT = {
    "malformed TOML": (
        {"10-a.toml": "[a]\nenabled = true\nmessage-type = \n"}, None,
        '{dir}/10-a.toml:3:16: event "a": Invalid value'),
    "malformed TOML at the end": (
        {"10-a.toml": "[a]\nenabled = true\nx = [1,\n"}, None,
        '{dir}/10-a.toml:3: event "a": Invalid value'),
    "event twice in one file": (
        {"10-a.toml": "[a]\nenabled = true\n\n[b]\nenabled = true\n[a]\nx = 1\n"}, None,
        '{dir}/10-a.toml:6:3: event "a": defined twice in this file (first at line 1)'),
    "event in two files": (
        {"10-a.toml": "[a]\nenabled = true\n", "20-b.toml": "[b]\nenabled = true\n\n[a]\nenabled = false\n"}, None,
        '{dir}/20-b.toml:4: event "a": already defined at {dir}/10-a.toml:1'),
    "filter-values not a table": (
        {"10-a.toml": '# x\n[a]\nenabled = true\nfilter-values = "openat"\n'}, None,
        '{dir}/10-a.toml:4: event "a": key "filter-values": must be a table of field names to values'),
    "exclude-values not a table": (
        {"10-a.toml": '[a]\nenabled = true\nexclude-values = ["x"]\n'}, None,
        '{dir}/10-a.toml:3: event "a": key "exclude-values": must be a table of field names to values'),
    "filter value that is a table": (
        {"10-a.toml": '[a]\nenabled = true\n[a.filter-values]\nx = 1\n".auditd.a2" = { y = 1 }\n'}, None,
        '{dir}/10-a.toml:5: event "a": key "filter-values": field ".auditd.a2": must be a value or a list of values'),
    "regular expressions not a table": (
        {"10-a.toml": "[a]\nenabled = true\nfilter-regular-expressions = '^x'\n"}, None,
        '{dir}/10-a.toml:3: event "a": key "filter-regular-expressions": '
        "must be a table of field names to regular expressions"),
    "regular expression not a string": (
        {"10-a.toml": "[a]\nenabled = true\n\n[a.filter-regular-expressions]\nMESSAGE = 5\n"}, None,
        '{dir}/10-a.toml:5: event "a": key "filter-regular-expressions": field "MESSAGE": '
        "must be a regular expression in a string"),
    "enabled word unknown": (
        {"10-a.toml": '[a]\nmessage-type = "audit"\nenabled = "maybe"\n'}, None,
        '{dir}/10-a.toml:3: event "a": key "enabled": must be true or false (or yes/no, on/off, 1/0)'),
    "enabled number other than 1 and 0": (
        {"10-a.toml": "[a]\nenabled = 2\n"}, None,
        '{dir}/10-a.toml:2: event "a": key "enabled": must be true or false (or yes/no, on/off, 1/0)'),
    "enabled missing": (
        {"10-a.toml": '[a]\nenabled = true\n\n[b]\nmessage-type = "audit"\n'}, None,
        '{dir}/10-a.toml:4: event "b": missing key "enabled" (true or false)'),
    "top-level value": (
        {"10-a.toml": '[a]\nenabled = true\n', "20-b.toml": 'b = "x"\n'}, None,
        '{dir}/20-b.toml:1: event "b": must be a table of settings ([b]), not a single value'),
    "event-id given": (
        {"10-a.toml": '[a]\nenabled = true\nevent-id = "b"\n'}, None,
        '{dir}/10-a.toml:3: event "a": key "event-id": is set from the table\'s name and cannot be given'),
    "group values of the wrong type": (
        {"10-a.toml": "[a]\nenabled = true\nmessage-group-values = [1]\n"}, None,
        '{dir}/10-a.toml:3: event "a": key "message-group-values": must be a string or a list of strings'),
    "facility of the wrong type": (
        {"10-a.toml": "[a]\nenabled = true\nmessage-syslog-facility = 4\n"}, None,
        '{dir}/10-a.toml:3: event "a": key "message-syslog-facility": must be a string'),
    "not UTF-8": (
        {"10-a.toml": b'[a]\nenabled = true\nx = "\xff"\n'}, None,
        "{dir}/10-a.toml:3: not UTF-8 text: invalid start byte"),
    "user section for an unknown event": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "[a]\nenabled = no\n\n[nope]\nenabled = yes\n",
        '{dir}/u.conf:4: event "nope": no such event in {dir}'),
    "user enabled word unknown": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "[a]\n\nenabled = sometimes\n",
        '{dir}/u.conf:3: event "a": key "enabled": must be true or false (or yes/no, on/off, 1/0)'),
    "user table key": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "[a]\nfilter-values = x\n",
        '{dir}/u.conf:2: event "a": key "filter-values": is a table and can only be set in the settings directory'),
    "user unknown key": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "[a]\nenable = no\n",
        '{dir}/u.conf:2: event "a": key "enable": unknown key; the user file may set enabled, message-type, '
        "message-syslog-facility, message-syslog-priority, message-group-values, message-audit-rules"),
    "user line without a value": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "[a]\nenabled\n",
        "{dir}/u.conf:2: not a 'key = value' line: 'enabled'"),
    "user key outside a section": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "enabled = no\n",
        "{dir}/u.conf:1: a key outside any [event] section: 'enabled = no'"),
    "user key twice": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "[a]\nenabled = no\nenabled = yes\n",
        '{dir}/u.conf:3: event "a": key "enabled": set twice in this section'),
    "user section twice": (
        {"10-a.toml": "[a]\nenabled = true\n"}, "[a]\nenabled = no\n[a]\n",
        '{dir}/u.conf:3: event "a": section given twice'),
}


@pytest.mark.parametrize(("files", "user_text", "expected"), BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_is_refused_with_its_place(
    tmp_path: Path, files: dict[str, str | bytes], user_text: str | None, expected: str
) -> None:
    folder = write(tmp_path / "settings", files)
    user_file = None
    if user_text is not None:
        user_file = str(write(folder, {"u.conf": user_text}) / "u.conf")
    with pytest.raises(EventSettingsError) as caught:
        Loader.load_event_settings(settings_dir=folder, user_file=user_file)
    assert str(caught.value) == expected.format(dir=folder)
    assert isinstance(caught.value, ValueError)


@pytest.mark.parametrize("what", ["missing", "a file"])
def test_unreadable_settings_directory(tmp_path: Path, what: str) -> None:
    folder = tmp_path / "settings"
    if what == "a file":
        folder.write_text("")
    with pytest.raises(EventSettingsError, match=f"^{folder}: cannot read the settings directory: "):
        Loader.load_event_settings(settings_dir=folder)


def test_unreadable_files(settings_dir: Path, tmp_path: Path) -> None:
    with pytest.raises(EventSettingsError, match=f"^{tmp_path}: cannot read the user settings file: "):
        Loader.load_event_settings(settings_dir=settings_dir, user_file=tmp_path)
    broken = settings_dir / "30-broken.toml"
    broken.symlink_to(tmp_path / "gone.toml")
    with pytest.raises(EventSettingsError, match=f"^{broken}: cannot read the settings file: No such file"):
        Loader.load_event_settings(settings_dir=settings_dir)


def test_a_failed_load_keeps_the_last_sources(settings_dir: Path, tmp_path: Path) -> None:
    Loader.load_event_settings(settings_dir=settings_dir)
    bad = write(tmp_path / "bad", {"a.toml": "[exec]\nenabled = true\n[zz]\n"})
    with pytest.raises(EventSettingsError):
        Loader.load_event_settings(settings_dir=bad)
    assert Loader.source_of("exec") == (str(settings_dir / "10-audit.toml"), 12)


# --------------------------------------------------------------------------- sources


@pytest.mark.parametrize(("event", "key", "field", "file", "line"), [
    ("etc-write", None, None, "10-audit.toml", 2),
    ("etc-write", "enabled", None, "10-audit.toml", 3),
    ("etc-write", "event-id", None, "10-audit.toml", 2),
    ("etc-write", "filter-values", None, "10-audit.toml", 8),
    ("etc-write", "filter-values", ".auditd.a2", "10-audit.toml", 10),
    ("exec", "filter-regular-expressions", ".auditd.exe", "10-audit.toml", 15),
    ("sshd-fail", "exclude-values", None, "20-syslog.toml", 7),
    ("sshd-fail", "exclude-values", "MESSAGE", "20-syslog.toml", 7),
])
def test_source_of_events_and_keys(
    settings_dir: Path, event: str, key: str | None, field: str | None, file: str, line: int
) -> None:
    Loader.load_event_settings(settings_dir=settings_dir)
    assert Loader.source_of(event, key, field) == (str(settings_dir / file), line)


def test_source_of_what_was_not_loaded(settings_dir: Path) -> None:
    Loader.load_event_settings(settings_dir=settings_dir)
    assert Loader.source_of("no-such-event") is None
    assert Loader.source_of("exec", "message-syslog-facility") is None


def test_line_scan_is_not_fooled_by_strings_and_arrays(tmp_path: Path) -> None:
    folder = write(tmp_path / "s", {"a.toml": '''\
[a]
enabled = true
nested = [
  "-w /etc -k x",
  ["b"],
]
note = """
[b]
enabled = false
"""
[b]
enabled = true
'''})
    Loader.load_event_settings(settings_dir=folder)
    assert Loader.source_of("b") == (str(folder / "a.toml"), 11)
    assert Loader.source_of("b", "enabled") == (str(folder / "a.toml"), 12)


# Control characters in names are refused (they would split log lines and rules files).
TOML_KEY_TEXT = st.text(st.characters(exclude_categories=["Cs", "Cc"]), min_size=1)


@settings(max_examples=50, deadline=None)
@given(names=st.lists(TOML_KEY_TEXT, min_size=1, max_size=4, unique=True))
def test_any_event_name_round_trips_with_its_line(tmp_path_factory: pytest.TempPathFactory, names: list[str]) -> None:
    # json.dumps writes a valid TOML basic string for any text.
    lines = []
    for name in names:
        lines += [f"[{json.dumps(name, ensure_ascii=False)}]", "enabled = true", ""]
    folder = write(tmp_path_factory.mktemp("names"), {"a.toml": "\n".join(lines)})
    events = Loader.load_event_settings(settings_dir=folder)
    assert list(events) == names
    for index, name in enumerate(names):
        assert events[name]["event-id"] == name
        assert Loader.source_of(name, "enabled") == (str(folder / "a.toml"), 3 * index + 2)
