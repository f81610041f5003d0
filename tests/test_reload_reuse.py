"""A start or reload that finds the settings files as they were last read takes what that read
gave; any change to what a load would read (a file's content, its time, its mode, a file added
or removed, the user file) reads them again."""

from __future__ import annotations

import os
import re
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from syslog_ng_mod_orvik import loading
from syslog_ng_mod_orvik import parser as parser_module
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import ModOrvikEventsLoader
from syslog_ng_mod_orvik.parser import OrvikEventParser

MAIN = """\
[etc-write]
enabled = true
message-type = "audit"
message-group-values = "etc-write"

[sshd-fail]
enabled = true
message-type = "syslog"
message-group-values = ["sshd"]
message-exact-values = { MESSAGE = "Failed password" }
"""

USER = """\
[etc-write]
message-syslog-priority = err
"""


@pytest.fixture
def places(tmp_path: Path, no_machine_places: None, monkeypatch: pytest.MonkeyPatch) -> dict[str, Path]:
    main = tmp_path / "main"
    main.mkdir()
    (main / "10-main.toml").write_text(MAIN)
    local = tmp_path / "local"
    local.mkdir()
    user = tmp_path / "user.conf"
    user.write_text(USER)
    monkeypatch.setenv("ORVIK_EVENT_SETTINGS_DIR", str(main))
    monkeypatch.setenv("ORVIK_LOCAL_SETTINGS_DIR", str(local))
    monkeypatch.setenv("ORVIK_SYSLOG_CONF", str(user))
    return {"main": main, "local": local, "user": user}


def rewritten_in_place(path: Path, text: str) -> None:
    """Same size, same modification time: only the content tells."""
    before = path.stat()
    assert len(text) == before.st_size
    path.write_text(text)
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))


CHANGES: dict[str, Callable[[dict[str, Path]], Any]] = {
    "content only": lambda p: rewritten_in_place(p["main"] / "10-main.toml", MAIN.replace("sshd", "sshX")),
    "modification time only": lambda p: os.utime(p["main"] / "10-main.toml", ns=(0, 10**9)),
    "mode": lambda p: (p["main"] / "10-main.toml").chmod(0o600),
    "a file added": lambda p: (p["main"] / "20-more.toml").write_text(""),
    "a file added to the local directory": lambda p: (p["local"] / "50-local.toml").write_text(""),
    "a file removed": lambda p: (p["main"] / "10-main.toml").rename(p["main"] / "10-main.toml.off"),
    "the user file changed": lambda p: rewritten_in_place(p["user"], USER.replace("err", "crt")),
    "the user file removed": lambda p: p["user"].unlink(),
    "another user file named": lambda p: os.environ.__setitem__("ORVIK_SYSLOG_CONF", ""),
}


def test_the_fingerprint_stays_while_nothing_a_load_reads_changes(places: dict[str, Path]) -> None:
    first = loading.settings_fingerprint()
    (places["main"] / "notes.txt").write_text("not a settings file")
    os.utime(places["main"] / "10-main.toml", ns=(0, (places["main"] / "10-main.toml").stat().st_mtime_ns))
    assert loading.settings_fingerprint() == first


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_the_fingerprint_changes_with_what_a_load_reads(places: dict[str, Path], change: str) -> None:
    first = loading.settings_fingerprint()
    CHANGES[change](places)
    assert loading.settings_fingerprint() != first


@pytest.fixture
def fresh_process(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> list[Any]:
    """The parser module as in a daemon that just started, and every read of settings files counted."""
    for name in ("_in_force", "_events_by_type", "_events_per_file", "_status_entries", "_last_read", "_matchers",
                 "_searchers", "_patterns"):
        monkeypatch.setattr(parser_module, name, type(getattr(parser_module, name))())
    monkeypatch.setenv("ORVIK_STATE_DIR", str(tmp_path / "state"))
    monkeypatch.setenv("ORVIK_STATUS_FILE", str(tmp_path / "status.json"))
    reads: list[Any] = []
    real = ModOrvikEventsLoader._load.__func__  # type: ignore[attr-defined]

    def counted(cls: Any, *args: Any, **named: Any) -> Any:
        reads.append(args[0])
        return real(cls, *args, **named)

    monkeypatch.setattr(ModOrvikEventsLoader, "_load", classmethod(counted))
    return reads


AUDIT = {"message_type": "audit", "group_field": ".auditd.key"}
SYSLOG = {"message_type": "syslog", "group_field": "PROGRAM"}


def start(*options: dict[str, str]) -> list[OrvikEventParser]:
    parsers = [OrvikEventParser() for _ in options]
    assert all(p.init(o) for p, o in zip(parsers, options, strict=True))
    return parsers


def test_two_parsers_share_one_read_and_an_unchanged_reload_reads_nothing(
        places: dict[str, Path], fresh_process: list[Any]) -> None:
    audit, syslog = start(AUDIT, SYSLOG)
    assert len(fresh_process) == 1
    assert audit.matcher is not None and syslog.matcher is not None and audit.matcher is not syslog.matcher
    assert syslog.matcher.match({b"MESSAGE": b"Failed password"}, b"sshd") is not None
    for parser in (audit, syslog):
        parser.deinit()
    start(AUDIT, SYSLOG)
    assert len(fresh_process) == 1


@pytest.mark.parametrize("change", list(CHANGES), ids=list(CHANGES))
def test_a_reload_after_a_change_reads_again(places: dict[str, Path], fresh_process: list[Any], change: str) -> None:
    start(AUDIT, SYSLOG)
    CHANGES[change](places)
    start(AUDIT, SYSLOG)
    assert len(fresh_process) == 2


def test_an_unchanged_broken_file_is_refused_again_at_every_reload(
        places: dict[str, Path], fresh_process: list[Any], capsys: pytest.CaptureFixture[str]) -> None:
    start(AUDIT)
    (places["main"] / "20-broken.toml").write_text("[oops]\nenabled = maybe\n")
    capsys.readouterr()
    for _reload in range(3):
        start(AUDIT)
    refusals = [line for line in capsys.readouterr().err.splitlines() if "cannot be reloaded" in line]
    assert len(refusals) == 3 and len(set(refusals)) == 1 and "20-broken.toml" in refusals[0]
    assert len(fresh_process) == 2


ACCEPTED = """\
[sshd-accepted]
enabled = true
message-type = "syslog"
message-group-values = ["login"]
filter-regular-expressions = { MESSAGE = '^Accepted \\S+ for' }
"""
REFUSED = ACCEPTED.replace("accepted", "refused").replace("Accepted", "Refused")


@pytest.fixture
def compiles(monkeypatch: pytest.MonkeyPatch) -> dict[str, list[str]]:
    """Every expression re compiles from its text, and every searcher the parsers make."""
    made: dict[str, list[str]] = {"re": [], "searchers": []}
    real_compile, real_searcher = re.compile, parser_module.BoundedPattern

    def compiled(pattern: Any, flags: int = 0) -> Any:
        if isinstance(pattern, str):
            made["re"].append(pattern)
        return real_compile(pattern, flags)

    def searcher(pattern: re.Pattern[str], step_limit: int) -> Any:
        made["searchers"].append(pattern.pattern)
        return real_searcher(pattern, step_limit)

    monkeypatch.setattr(re, "compile", compiled)
    monkeypatch.setattr(parser_module, "BoundedPattern", searcher)
    return made


def test_a_reload_compiles_only_the_expressions_it_had_not_compiled(
        places: dict[str, Path], fresh_process: list[Any], compiles: dict[str, list[str]]) -> None:
    accepted, refused = r"^Accepted \S+ for", r"^Refused \S+ for"
    (places["main"] / "20-accepted.toml").write_text(ACCEPTED)
    start(AUDIT, SYSLOG)
    assert compiles["re"].count(accepted) == 1 and compiles["searchers"] == [accepted]
    (places["local"] / "50-refused.toml").write_text(REFUSED)
    audit, syslog = start(AUDIT, SYSLOG)
    assert len(fresh_process) == 2
    assert [compiles["re"].count(text) for text in (accepted, refused)] == [1, 1]
    assert compiles["searchers"] == [accepted, refused]
    assert syslog.matcher is not None
    for line, event_id in ((b"Accepted publickey for root", b"sshd-accepted"),
                           (b"Refused password for root", b"sshd-refused")):
        found = syslog.matcher.match({b"MESSAGE": line}, b"login")
        assert found is not None and found.event == event_id.decode()


def test_a_pattern_handed_on_is_the_one_its_text_compiles_to(
        places: dict[str, Path], fresh_process: list[Any]) -> None:
    """An expression whose text changed is compiled anew, never taken for the one it replaced."""
    (places["main"] / "20-accepted.toml").write_text(ACCEPTED)
    start(SYSLOG)
    (places["main"] / "20-accepted.toml").write_text(ACCEPTED.replace("'^Accepted", "'(?i)^accepted"))
    (syslog,) = start(SYSLOG)
    assert syslog.matcher is not None
    found = syslog.matcher.match({b"MESSAGE": b"ACCEPTED publickey for root"}, b"login")
    assert found is not None and found.event == "sshd-accepted"
    assert syslog.matcher.match({b"MESSAGE": b"Accepted"}, b"login") is None


def test_both_parsers_log_the_one_refusal_of_one_read(
        places: dict[str, Path], fresh_process: list[Any], capsys: pytest.CaptureFixture[str]) -> None:
    start(AUDIT, SYSLOG)
    (places["local"] / "50-broken.toml").write_text("[oops]\nenabled = maybe\n")
    capsys.readouterr()
    for _reload in range(2):
        audit, syslog = start(AUDIT, SYSLOG)
        assert syslog.matcher is not None and syslog.matcher.match({b"MESSAGE": b"x"}, b"sshd") is not None
    refusals = [line for line in capsys.readouterr().err.splitlines() if "cannot be reloaded" in line]
    assert [line.split(":", 1)[0] for line in refusals] == [
        "orvik parser (message-type 'audit', group-field '.auditd.key')",
        "orvik parser (message-type 'syslog', group-field 'PROGRAM')"] * 2
    reasons = {line.split(" EventSettingsError: ", 1)[1] for line in refusals}
    assert len(reasons) == 1 and "50-broken.toml" in reasons.pop()
    assert len(fresh_process) == 2
