"""Nothing lost, nothing half-loaded: a failed construction names what is wrong and keeps no instance,
and once the settings are mended the next call builds the whole catalogue."""

from __future__ import annotations

import re
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from support.loading import StandIns, load_events

decorators = pytest.importorskip("syslog_ng_mod_orvik.common.mod_orvik_decorators")
if not hasattr(decorators, "singleton"):
    pytest.skip("the native decorator is not built", allow_module_level=True)


def filed_ids(instance: Any, message_types: list[str]) -> set[str]:
    """The identifiers of every event in the index (the loader keeps the identifier in the settings)."""
    return {settings["event-id"] for message_type in message_types
            for events in (instance.get_event_groups(message_type) or {}).values() for settings in events}


# --------------------------------------------------------------------------- the loader's files

GOOD_AUDIT = """\
[etc-write]
enabled = true
message-type = "audit"
message-group-values = ["etc", "write"]
message-syslog-facility = "authpriv"
filter-values = { ".auditd.syscall" = ["openat", "open"], ".auditd.a2" = "O_WRONLY|O_CREAT" }

[exec]
enabled = true
message-type = "audit"
filter-values = { ".auditd.syscall" = "execve" }
"""

GOOD_SYSLOG = """\
[sshd-fail]
enabled = true
message-type = "syslog"
message-group-values = "sshd"
message-syslog-priority = "warning"
filter-regular-expressions = { MESSAGE = '^Failed password' }
"""

GOOD_USER = """\
[exec]
enabled = no
"""

# (what breaks, files that replace the good ones, text that the error must name)
BROKEN_FILES: list[tuple[str, dict[str, str | bytes], list[str]]] = [
    ("toml syntax", {"20-syslog.toml": GOOD_SYSLOG + "\n[broken\n"}, ["20-syslog.toml"]),
    ("not utf-8", {"20-syslog.toml": b"[sshd-fail]\nenabled = true\nnote = \"\xff\"\n"}, ["20-syslog.toml", "UTF-8"]),
    ("enabled missing", {"20-syslog.toml": GOOD_SYSLOG.replace("enabled = true\n", "")},
     ["20-syslog.toml", "sshd-fail", "enabled"]),
    ("enabled unreadable", {"20-syslog.toml": GOOD_SYSLOG.replace("enabled = true", 'enabled = "maybe"')},
     ["sshd-fail", "enabled"]),
    ("message type not text", {"20-syslog.toml": GOOD_SYSLOG.replace('"syslog"', "3")},
     ["sshd-fail", "message-type"]),
    ("filter values not a table", {"10-audit.toml": GOOD_AUDIT.replace(
        'filter-values = { ".auditd.syscall" = "execve" }', 'filter-values = "execve"')},
     ["10-audit.toml", "exec", "filter-values"]),
    ("event twice", {"30-more.toml": "[exec]\nenabled = true\n"}, ["30-more.toml", "exec"]),
    ("user file names no event", {"user.conf": "[nope]\nenabled = yes\n"}, ["user.conf", "nope"]),
    ("user file bad flag", {"user.conf": "[exec]\nenabled = perhaps\n"}, ["user.conf", "exec", "enabled"]),
    ("regular expression invalid", {"20-syslog.toml": GOOD_SYSLOG.replace("^Failed password", "^Failed (pass")},
     ["^Failed (pass"]),
]


@pytest.fixture
def settings_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    folder = tmp_path / "event-settings"
    folder.mkdir()
    monkeypatch.setenv("ORVIK_EVENT_SETTINGS_DIR", str(folder))
    monkeypatch.setenv("ORVIK_SYSLOG_CONF", str(tmp_path / "user.conf"))
    return folder


def write_good(folder: Path) -> None:
    for stale in folder.glob("*.toml"):
        stale.unlink()
    (folder / "10-audit.toml").write_text(GOOD_AUDIT)
    (folder / "20-syslog.toml").write_text(GOOD_SYSLOG)
    (folder.parent / "user.conf").write_text(GOOD_USER)


@pytest.mark.parametrize(("files", "named"), [row[1:] for row in BROKEN_FILES], ids=[row[0] for row in BROKEN_FILES])
def test_broken_files_fail_whole_and_mended_files_load_whole(
        settings_dir: Path, files: dict[str, str | bytes], named: list[str]) -> None:
    pytest.importorskip("syslog_ng_mod_orvik.config.mod_orvik_events_loader").ModOrvikEventsLoader  # noqa: B018
    write_good(settings_dir)
    for name, content in files.items():
        target = settings_dir.parent / name if name.endswith(".conf") else settings_dir / name
        target.write_bytes(content if isinstance(content, bytes) else content.encode())
    events = load_events("native").ModOrvikEvents
    for _ in range(2):  # a second call fails the same way: nothing of the first is kept
        with pytest.raises(Exception) as failure:
            events()
        assert failure.type is not SystemError
        # The catalogue lets re.error through as raised: it names the expression in its attribute.
        shown = str(failure.value) + str(getattr(failure.value, "pattern", ""))
        for text in named:
            assert text in shown
        assert decorators.current_instance(events) is None
    write_good(settings_dir)
    instance = events()
    assert filed_ids(instance, ["audit", "syslog"]) == {"etc-write", "sshd-fail"}
    audit = instance.get_event_groups("audit")
    assert list(audit) == ["etc", "write"] and audit["etc"] == audit["write"]
    assert audit["etc"][0]["filter-values"][".auditd.a2"] == ["41"]
    assert audit["etc"][0]["message-syslog-facility"] == 10
    assert instance.get_event_groups("syslog")["sshd"][0]["filter-regular-expressions"]["MESSAGE"].pattern == \
        "^Failed password"
    assert events() is instance and decorators.current_instance(events) is instance


# ------------------------------------------------------------------------ failures in the catalogue


class PairsOf:
    def __init__(self, *items: Any) -> None:
        self.items_given = items

    def items(self) -> Any:
        return iter(self.items_given)


def good() -> dict[str, Any]:
    return {
        "a": {"enabled": "1", "message-type": "audit", "message-group-values": "g",
              "filter-values": {".auditd.syscall": "open", ".auditd.a2": "O_WRONLY"},
              "filter-regular-expressions": {"m": "^x"}, "message-syslog-priority": "err"},
        "b": {"enabled": "1", "message-type": "syslog", "message-group-values": ["h", "g"]},
        "c": {"enabled": "0"},
    }


def raising() -> Any:
    raise OSError("settings unreadable")


def with_event(**changes: Any) -> Callable[[], Any]:
    def make() -> Any:
        settings = good()
        settings["b"].update({k.replace("_", "-"): v for k, v in changes.items()})
        return settings
    return make


# (what breaks, the loader's result, the exception, a piece of its message)
BROKEN_RESULTS: list[tuple[str, Callable[[], Any], type[BaseException], str]] = [
    ("loader raises", raising, OSError, "settings unreadable"),
    ("no items", lambda: None, AttributeError, "'NoneType' object has no attribute 'items'"),
    ("item not a pair", lambda: PairsOf(("a", good()["a"]), ("b",)), ValueError, "not enough values to unpack"),
    ("item not iterable", lambda: PairsOf(7), TypeError, "cannot unpack non-iterable int object"),
    ("enabled missing", lambda: {**good(), "z": {}}, KeyError, "'enabled'"),
    ("settings not subscriptable", lambda: {**good(), "z": 5}, TypeError, "'int' object is not subscriptable"),
    ("severity unhashable", with_event(message_syslog_priority=["err"]), TypeError, "unhashable type: 'list'"),
    ("facility unhashable", with_event(message_syslog_facility={"a": 1}), TypeError, "unhashable type: 'dict'"),
    ("expression invalid", with_event(filter_regular_expressions={"m": "a("}), re.error, "missing )"),
    ("expression not text", with_event(filter_regular_expressions={"m": 5}), TypeError, "first argument must be"),
    ("expressions not a mapping", with_event(filter_regular_expressions="x"), AttributeError, "'str' object"),
    ("filter values none", with_event(filter_values=None), AttributeError, "'NoneType' object has no attribute"),
    ("exclude values a list", with_event(exclude_values=["a"]), AttributeError, "'list' object has no attribute"),
    ("message type unhashable", with_event(message_type=["x"]), TypeError, "unhashable type: 'list'"),
    ("group values none", with_event(message_group_values=None, message_audit_rules=5), TypeError, "'NoneType'"),
    ("group values a number", with_event(message_group_values=0.0), TypeError, "'float' object is not iterable"),
]


@pytest.mark.parametrize(("result", "error", "message"), [row[1:] for row in BROKEN_RESULTS],
                         ids=[row[0] for row in BROKEN_RESULTS])
def test_catalogue_failures_keep_no_instance_and_mended_settings_load_whole(
        result: Callable[[], Any], error: type[BaseException], message: str) -> None:
    source: list[Callable[[], Any]] = [result]
    module = load_events("native", StandIns(lambda: source[0](), singleton=decorators.singleton))
    events = module.ModOrvikEvents
    with pytest.raises(error) as failure:
        events()
    assert message in str(failure.value)
    assert decorators.current_instance(events) is None
    source[0] = good
    instance = events()
    reference = load_events("reference", StandIns(good)).ModOrvikEvents()
    for message_type in ("audit", "syslog", ""):
        assert instance.get_event_groups(message_type) == reference.get_event_groups(message_type)
    assert list(instance._ModOrvikEvents__settings) == ["audit", "syslog"]
    assert events() is instance


@pytest.mark.parametrize("missing", ["ModOrvikEvents", "re"])
def test_missing_module_names_fail_the_construction_until_restored(missing: str) -> None:
    module = load_events("native", StandIns(good, singleton=decorators.singleton))
    events = module.ModOrvikEvents
    saved = vars(module).pop(missing)
    with pytest.raises(NameError, match=f"name '{missing}' is not defined"):
        events()
    assert decorators.current_instance(events) is None
    vars(module)[missing] = saved
    assert filed_ids_by_identity(events()) == 3


def filed_ids_by_identity(instance: Any) -> int:
    return sum(len(events) for groups in instance._ModOrvikEvents__settings.values() for events in groups.values())


def test_missing_step_fails_the_construction_until_restored() -> None:
    module = load_events("native", StandIns(good, singleton=decorators.singleton))
    events = module.ModOrvikEvents
    step = events.__wrapped__.__dict__["_ModOrvikEvents__process_audit_a2"]
    del events._ModOrvikEvents__process_audit_a2
    with pytest.raises(AttributeError, match="_ModOrvikEvents__process_audit_a2"):
        events()
    assert decorators.current_instance(events) is None
    setattr(events.__wrapped__, "_ModOrvikEvents__process_audit_a2", step)
    assert filed_ids_by_identity(events()) == 3


# ------------------------------------------------------------------------ found by fuzzing the loader


@pytest.mark.parametrize("text", [
    '["a\\q"]\nenabled = true\n',            # a table name with an escape that TOML refuses
    '[ok]\nenabled = true\n"k\\q" = 1\n',    # a key likewise
    '[ok]\nenabled = true\n[ok."b\\x"]\n',   # a dotted name, the bad part last
])
def test_unreadable_quoted_names_fail_as_settings_errors(settings_dir: Path, text: str) -> None:
    loader_module = pytest.importorskip("syslog_ng_mod_orvik.config.mod_orvik_events_loader")
    (settings_dir / "10-names.toml").write_text(text)
    with pytest.raises(loader_module.EventSettingsError, match="10-names.toml"):
        loader_module.ModOrvikEventsLoader.load_event_settings()
    events = load_events("native").ModOrvikEvents
    with pytest.raises(loader_module.EventSettingsError):
        events()
    assert decorators.current_instance(events) is None
