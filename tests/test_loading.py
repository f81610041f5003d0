"""The package's own way to the catalogue: syslog_ng_mod_orvik.loading."""

from __future__ import annotations

import contextvars
import os
import re
import threading
from pathlib import Path
from typing import Any

import pytest

from syslog_ng_mod_orvik import loading
from syslog_ng_mod_orvik.common.mod_orvik_decorators import current_instance, replace_instance
from syslog_ng_mod_orvik.config.mod_orvik_events import ModOrvikEvents
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import EventSettingsError, ModOrvikEventsLoader, Origin

MAIN = """\
[etc-write]
enabled = true
message-type = "audit"
message-group-values = "etc-write"
message-syslog-priority = "warning"
filter-values = { ".auditd.syscall" = "openat", ".auditd.a2" = "O_WRONLY|O_CREAT" }

[sshd-fail]
enabled = true
message-type = "syslog"
message-group-values = ["sshd"]
message-syslog-facility = "authpriv"

[kept-off]
enabled = false
message-type = "syslog"
"""

LOCAL = """\
# The administrator's own events
[sshd-fail]
enabled = true
message-type = "syslog"
message-group-values = "sshd-local"

[usb-new]
enabled = true
message-type = "kernel"
message-group-values = "kernel"
examples = [{ MESSAGE = "usb 1-1: new device", PROGRAM = "kernel" }, "usb 2-1: new device"]
counter-examples = ["usb 1-1: USB disconnect"]
"""

USER = """\
[etc-write]
message-syslog-priority = err
"""


@pytest.fixture
def places(tmp_path: Path, no_machine_places: None) -> dict[str, Path]:
    """A settings directory, a local directory and a user file; none of them named in the
    environment, and the machine's defaults pointed elsewhere."""
    main = tmp_path / "main"
    main.mkdir()
    (main / "10-main.toml").write_text(MAIN)
    local = tmp_path / "local"
    local.mkdir()
    (local / "50-local.toml").write_text(LOCAL)
    user = tmp_path / "user.conf"
    user.write_text(USER)
    return {"main": main, "local": local, "user": user}


def test_load_from_given_places_builds_a_fresh_unpublished_instance(places: dict[str, Path]) -> None:
    before = current_instance(ModOrvikEvents)
    loaded = loading.load_catalogue(places["main"], places["user"], places["local"])
    assert isinstance(loaded.events, ModOrvikEvents.__wrapped__)
    assert current_instance(ModOrvikEvents) is before and loaded.events is not before
    assert loaded.settings_dirs == (places["main"], places["local"])
    assert loaded.files == (places["main"] / "10-main.toml", places["local"] / "50-local.toml")
    assert loaded.user_file == places["user"]
    # The local event replaces the packaged one whole, in its place; the new one comes last.
    assert list(loaded.settings) == ["etc-write", "sshd-fail", "kept-off", "usb-new"]
    assert "message-syslog-facility" not in loaded.settings["sshd-fail"]
    assert list(loaded.events.get_event_groups("syslog")) == ["sshd-local"]
    assert loaded.message_types() == ["audit", "syslog", "kernel"]
    assert list(loaded.index()) == ["audit", "syslog", "kernel"]


def test_settings_are_as_read_and_processed_are_what_the_index_holds(places: dict[str, Path]) -> None:
    loaded = loading.load_catalogue(places["main"], places["user"], places["local"])
    written = loaded.settings["etc-write"]
    assert written["message-syslog-priority"] == "err"  # the user file applied, not yet a code
    assert written["filter-values"] == {".auditd.syscall": "openat", ".auditd.a2": "O_WRONLY|O_CREAT"}
    processed = loaded.processed["etc-write"]
    assert processed["message-syslog-priority"] == 3
    assert processed["filter-values"][".auditd.a2"] == ["41"]
    (filed,) = loaded.events.get_event_groups("audit")["etc-write"]
    assert filed is processed and filed is not written
    # Keys the catalogue does not read stay as written, examples included.
    assert loaded.settings["usb-new"]["examples"] == [{"MESSAGE": "usb 1-1: new device", "PROGRAM": "kernel"},
                                                      "usb 2-1: new device"]
    assert loaded.processed["usb-new"]["counter-examples"] == ["usb 1-1: USB disconnect"]


EXPRESSIONS = """\
[sshd-accepted]
enabled = true
message-type = "syslog"
message-group-values = "sshd"
filter-regular-expressions = { MESSAGE = '^Accepted \\S+ for (\\S+)', PROGRAM = '^sshd$' }

[expression-off]
enabled = false
message-type = "syslog"
filter-regular-expressions = { MESSAGE = '^never tagged' }
"""


def test_each_expression_is_compiled_once_and_kept_as_written(places: dict[str, Path],
                                                               monkeypatch: pytest.MonkeyPatch) -> None:
    (places["main"] / "20-expressions.toml").write_text(EXPRESSIONS)
    texts = {r"^Accepted \S+ for (\S+)", "^sshd$", "^never tagged"}
    compiled: list[str] = []
    real_compile = re.compile

    def counting_compile(pattern: Any, flags: int = 0) -> Any:
        if isinstance(pattern, str) and pattern in texts:
            compiled.append(pattern)
        return real_compile(pattern, flags)

    monkeypatch.setattr(re, "compile", counting_compile)
    loaded = loading.load_catalogue(places["main"], None, None)
    # The loader's check compiles each text; the catalogue's own compile step gets the pattern.
    assert sorted(compiled) == sorted(texts)
    expressions = loaded.processed["sshd-accepted"]["filter-regular-expressions"]
    assert {name: (type(p), p.pattern, p.flags) for name, p in expressions.items()} == {
        "MESSAGE": (re.Pattern, r"^Accepted \S+ for (\S+)", re.UNICODE), "PROGRAM": (re.Pattern, "^sshd$", re.UNICODE)}
    assert list(expressions) == ["MESSAGE", "PROGRAM"]
    # As read, the settings keep the text, disabled events' too, and so does reading alone.
    assert loaded.settings["sshd-accepted"]["filter-regular-expressions"] == {
        "MESSAGE": r"^Accepted \S+ for (\S+)", "PROGRAM": "^sshd$"}
    assert loaded.settings["expression-off"]["filter-regular-expressions"] == {"MESSAGE": "^never tagged"}
    assert loading.read_settings(places["main"], None, None) == loaded.settings


def test_read_settings_are_those_a_load_starts_from_and_build_no_catalogue(
    places: dict[str, Path], monkeypatch: pytest.MonkeyPatch
) -> None:
    loaded = loading.load_catalogue(places["main"], places["user"], places["local"])
    before = current_instance(ModOrvikEvents)
    built: list[object] = []
    monkeypatch.setattr(ModOrvikEvents.__wrapped__, "__init__", lambda self: built.append(self))
    read = loading.read_settings(places["main"], places["user"], places["local"])
    assert read == loaded.settings and list(read) == list(loaded.settings)
    assert read["etc-write"]["message-syslog-priority"] == "err"  # the user file applied, not yet a code
    assert not built and current_instance(ModOrvikEvents) is before
    assert list(loading.read_settings(places["main"], None, None)) == ["etc-write", "sshd-fail", "kept-off"]
    (places["local"] / "60-bad.toml").write_text('[bad]\nenabled = "maybe"\n')
    with pytest.raises(EventSettingsError, match="60-bad.toml:2"):
        loading.read_settings(places["main"], places["user"], places["local"])


@pytest.mark.parametrize(("event", "key", "place", "line", "section"), [
    ("etc-write", "event-id", "main", 1, None),
    ("etc-write", "enabled", "main", 2, None),
    ("etc-write", "filter-values", "main", 6, None),
    ("etc-write", "message-syslog-priority", "user", 2, "etc-write"),
    ("sshd-fail", "event-id", "local", 2, None),
    ("sshd-fail", "message-group-values", "local", 5, None),
    ("usb-new", "examples", "local", 11, None),
])
def test_origins_name_file_and_line_or_user_section(
    places: dict[str, Path], event: str, key: str, place: str, line: int, section: str | None
) -> None:
    loaded = loading.load_catalogue(places["main"], places["user"], places["local"])
    files = {"main": places["main"] / "10-main.toml", "local": places["local"] / "50-local.toml",
             "user": places["user"]}
    origin = loaded.origins[event][key]
    assert origin == Origin(files[place], line, section, key if section else None)
    assert str(origin).startswith(f"{files[place]}:{line}")


def test_origins_know_only_what_was_loaded(places: dict[str, Path]) -> None:
    loaded = loading.load_catalogue(places["main"], None, None)
    assert list(loaded.origins["sshd-fail"]) == ["event-id", "enabled", "message-type", "message-group-values",
                                                 "message-syslog-facility"]
    assert "usb-new" not in loaded.origins and len(loaded.origins) == 3
    assert loaded.origin("etc-write", "filter-values", ".auditd.a2") == Origin(places["main"] / "10-main.toml", 6)
    assert loaded.user_file is None and loaded.settings_dirs == (places["main"],)


def test_no_environment_is_set_and_no_loader_replaced(places: dict[str, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ORVIK_EVENT_SETTINGS_DIR", str(places["local"]))
    environment = dict(os.environ)
    load = ModOrvikEventsLoader.__dict__["load_event_settings"]
    loaded = loading.load_catalogue(places["main"], None, None)
    assert dict(os.environ) == environment
    assert ModOrvikEventsLoader.__dict__["load_event_settings"] is load
    assert "etc-write" in loaded.settings
    # Outside the load the variable is what a load reads again.
    assert list(ModOrvikEventsLoader.load_event_settings(user_file=None, local_dir=None)) == ["sshd-fail", "usb-new"]


def test_default_arguments_read_the_variables(places: dict[str, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("ORVIK_EVENT_SETTINGS_DIR", str(places["main"]))
    monkeypatch.setenv("ORVIK_SYSLOG_CONF", str(places["user"]))
    monkeypatch.setenv("ORVIK_LOCAL_SETTINGS_DIR", str(places["local"]))
    loaded = loading.load_catalogue()
    assert (loaded.settings_dirs, loaded.user_file) == ((places["main"], places["local"]), places["user"])
    monkeypatch.setenv("ORVIK_SYSLOG_CONF", "")
    monkeypatch.setenv("ORVIK_LOCAL_SETTINGS_DIR", "")
    loaded = loading.load_catalogue()
    assert (loaded.settings_dirs, loaded.user_file) == ((places["main"],), None)


def test_loads_in_two_threads_read_what_each_asked_for(places: dict[str, Path]) -> None:
    results: dict[str, Any] = {}
    barrier = threading.Barrier(2)

    def load(name: str, local: Path | None) -> None:
        barrier.wait()
        for _ in range(20):
            results[name] = list(loading.load_catalogue(places["main"], None, local).settings)

    threads = [threading.Thread(target=load, args=("plain", None)),
               threading.Thread(target=load, args=("local", places["local"]))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == {"plain": ["etc-write", "sshd-fail", "kept-off"],
                       "local": ["etc-write", "sshd-fail", "kept-off", "usb-new"]}


def test_catalogue_from_settings_in_memory_leaves_them_alone() -> None:
    settings = {"e": {"event-id": "e", "enabled": "1", "message-type": "syslog", "message-group-values": "g",
                      "message-syslog-priority": "err", "filter-regular-expressions": {"MESSAGE": "^x"}}}
    loaded = loading.catalogue_from_settings(settings)
    assert settings["e"]["message-syslog-priority"] == "err"
    assert loaded.settings == settings and loaded.settings["e"] is not settings["e"]
    (filed,) = loaded.events.get_event_groups("syslog")["g"]
    assert filed["message-syslog-priority"] == 3 and filed is loaded.processed["e"]
    assert filed["filter-regular-expressions"]["MESSAGE"].pattern == "^x"
    assert (loaded.origins, loaded.files, loaded.user_file, loaded.settings_dirs) == ({}, (), None, ())


def test_answering_serves_one_load_only() -> None:
    bare = ModOrvikEvents.__wrapped__
    with ModOrvikEventsLoader.answering({}) as request:
        bare.__init__(bare.__new__(bare))
        assert request.result == {}
        with pytest.raises(RuntimeError, match="serve one load"):
            bare.__init__(bare.__new__(bare))


def test_contexts_do_not_leak_into_other_contexts(places: dict[str, Path]) -> None:
    with ModOrvikEventsLoader.reading(places["main"], None, None):
        inside = contextvars.copy_context()
        outside_run = contextvars.Context().run(
            lambda: ModOrvikEventsLoader.load_event_settings(places["local"], None, None))
    assert list(outside_run) == ["sshd-fail", "usb-new"]
    assert list(inside.run(ModOrvikEventsLoader.load_event_settings)) == ["etc-write", "sshd-fail", "kept-off"]


def test_publish_makes_it_the_process_instance(places: dict[str, Path]) -> None:
    saved = current_instance(ModOrvikEvents)
    loaded = loading.load_catalogue(places["main"], None, None)
    try:
        loading.publish(loaded)
        assert ModOrvikEvents() is loaded.events
    finally:
        if saved is not None:
            replace_instance(ModOrvikEvents, saved)


@pytest.mark.parametrize(("arguments", "words"), [
    ({"user_file": "missing.conf"}, ["missing.conf", "cannot read the user settings file", "No such file"]),
    ({"local_dir": "missing-local"}, ["missing-local", "cannot read the local settings directory"]),
    ({"settings_dir": "missing-main"}, ["missing-main", "cannot read the settings directory"]),
])
def test_named_places_must_exist(places: dict[str, Path], monkeypatch: pytest.MonkeyPatch,
                                 arguments: dict[str, str], words: list[str]) -> None:
    monkeypatch.chdir(places["main"].parent)
    given: dict[str, Any] = {"settings_dir": places["main"], "user_file": None, "local_dir": None, **arguments}
    with pytest.raises(EventSettingsError) as caught:
        loading.load_catalogue(**given)
    assert all(word in str(caught.value) for word in words), caught.value


def test_a_default_local_directory_is_optional_and_read_when_present(
    places: dict[str, Path], monkeypatch: pytest.MonkeyPatch
) -> None:
    assert loading.load_catalogue(places["main"], None).settings_dirs == (places["main"],)
    monkeypatch.setattr(ModOrvikEventsLoader, "local_settings_dir", places["local"])
    assert loading.load_catalogue(places["main"], None).settings_dirs == (places["main"], places["local"])


def test_an_event_twice_in_the_local_directory_is_refused(places: dict[str, Path]) -> None:
    (places["local"] / "60-again.toml").write_text("[usb-new]\nenabled = false\n")
    with pytest.raises(EventSettingsError, match=r'60-again\.toml:1: event "usb-new": already defined at '
                                                 r'.*50-local\.toml:7$'):
        loading.load_catalogue(places["main"], None, places["local"])


def test_nesting_of_examples_is_bounded(places: dict[str, Path]) -> None:
    deep = "[" * 40 + "]" * 40
    (places["local"] / "50-local.toml").write_text(f"[usb-new]\nenabled = true\nexamples = {deep}\n")
    with pytest.raises(EventSettingsError, match=r'50-local\.toml:3: event "usb-new": key "examples": '
                                                 "nested deeper than 32 levels"):
        loading.load_catalogue(places["main"], None, places["local"])


@pytest.mark.parametrize(("local", "lacking"), [
    # Written with only what was to change: the rest of the event is gone.
    ('[etc-write]\nenabled = true\nmessage-type = "audit"\nmessage-group-values = "etc-write"\n'
     'message-syslog-priority = "err"\n', '"filter-values"'),
    ('[sshd-fail]\nenabled = false\n', '"message-type", "message-group-values", "message-syslog-facility"'),
])
def test_a_local_event_that_drops_keys_of_the_one_it_replaces_is_a_warning(
    places: dict[str, Path], local: str, lacking: str
) -> None:
    (places["local"] / "50-local.toml").write_text(local)
    loaded = loading.load_catalogue(places["main"], None, places["local"])
    event = local[1:local.index("]")]
    assert loaded.warnings == (
        f'{places["local"]}/50-local.toml:1: warning: event "{event}" replaces the one at '
        f'{places["main"]}/10-main.toml:{MAIN.splitlines().index(f"[{event}]") + 1} whole and lacks its keys '
        f"{lacking}: write every key the event needs here, or change single values in the user file instead",)


def test_a_local_event_with_every_key_of_the_one_it_replaces_is_no_warning(places: dict[str, Path]) -> None:
    (places["local"] / "50-local.toml").write_text(
        '[sshd-fail]\nenabled = true\nmessage-type = "syslog"\nmessage-group-values = ["sshd", "sshd-session"]\n'
        'message-syslog-facility = "auth"\nmessage-syslog-priority = "err"\n')
    assert loading.load_catalogue(places["main"], None, places["local"]).warnings == ()


def test_a_load_for_matching_keeps_no_examples_and_leaves_source_of_to_the_tools(places: dict[str, Path]) -> None:
    full = loading.load_catalogue(places["main"], user_file=places["user"], local_dir=places["local"])
    assert full.processed["usb-new"]["examples"] and full.processed["usb-new"]["counter-examples"]
    remembered = ModOrvikEventsLoader.source_of("usb-new")
    lean = loading.load_catalogue(places["main"], user_file=None, local_dir=places["local"], matching_only=True)
    assert "examples" not in lean.processed["usb-new"] and "counter-examples" not in lean.processed["usb-new"]
    assert lean.events.get_event_groups("kernel")["kernel"][0] is lean.processed["usb-new"]
    # Still told where each key was written, for the line of an error; the loader's memory is the tools' load.
    assert lean.origin("usb-new", "message-group-values") is not None
    loading.load_catalogue(places["main"], user_file=None, local_dir=None, matching_only=True)
    assert remembered is not None and ModOrvikEventsLoader.source_of("usb-new") == remembered
