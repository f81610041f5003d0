"""``orvik-events show --origin``: where each value of each event came from."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from syslog_ng_mod_orvik import cli

MAIN = """\
[sshd-failed]
enabled = "1"
message-type = "syslog"
message-group-values = "sshd"
message-syslog-priority = "warning"
filter-regular-expressions = { MESSAGE = '^Failed password' }
"""
LOCAL = """\
# the local copy replaces the packaged event whole

[sudo-any]
enabled = "0"
message-type = "syslog"
message-group-values = "sudo"
"""
USER = """\
[sshd-failed]
message-syslog-priority = err

[sudo-any]
enabled = yes
"""


@pytest.fixture()
def places(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> dict[str, Path]:
    main = tmp_path / "main"
    local = tmp_path / "local"
    main.mkdir()
    local.mkdir()
    (main / "10-main.toml").write_text(MAIN)
    (local / "50-local.toml").write_text(LOCAL)
    user = tmp_path / "orvik-syslog.conf"
    user.write_text(USER)
    monkeypatch.setenv("ORVIK_LOCAL_SETTINGS_DIR", str(local))
    return {"main": main / "10-main.toml", "local": local / "50-local.toml", "user": user, "dir": main}


def show(capsys: pytest.CaptureFixture[str], places: dict[str, Path], *options: str) -> str:
    status = cli.main(["show", "--settings-dir", str(places["dir"]), "--user-config", str(places["user"]),
                       *options])
    captured = capsys.readouterr()
    assert (status, captured.err) == (0, "")
    return captured.out


@pytest.mark.parametrize(("event", "key", "place", "line", "replaced"), [
    ("sshd-failed", "event-id", "main", 1, False),
    ("sshd-failed", "message-group-values", "main", 4, False),
    ("sshd-failed", "filter-regular-expressions", "main", 6, False),
    ("sshd-failed", "message-syslog-priority", "user", 2, True),
    ("sudo-any", "message-type", "local", 5, False),
    ("sudo-any", "enabled", "user", 5, True),
])
def test_origin_names_file_and_line_or_the_user_file_key(capsys, places, event, key, place, line, replaced):
    shown = json.loads(show(capsys, places, "--json", "--origin"))
    (entry,) = [e for groups in shown["message-types"].values() for events in groups.values() for e in events
                if e["event-id"] == event]
    origin = entry["origin"][key]
    assert origin == {"file": str(places[place]), "line": line, "section": event if replaced else None,
                      "key": key if replaced else None}
    text = show(capsys, places, "--origin")
    where = f"{places[place]}:{line}" + (f", user file section [{event}] key {key}" if replaced else "")
    assert f" {key}: {where}\n" in text


def test_origin_rows_follow_each_event_and_only_when_asked(capsys, places):
    lines = show(capsys, places, "--origin").splitlines()
    start = lines.index("    event sshd-failed")
    main = places["main"]
    assert lines[start + 5:start + 8] == [
        "      regex     MESSAGE: ^Failed password",
        f"      origin    event-id: {main}:1",
        f"                enabled: {main}:2",
    ]
    assert " origin " not in show(capsys, places)
    plain = json.loads(show(capsys, places, "--json"))
    assert all("origin" not in e for groups in plain["message-types"].values() for events in groups.values()
               for e in events)
