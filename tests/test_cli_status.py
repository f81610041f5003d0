"""``orvik-events status`` prints what the running parsers wrote, and ``check`` says when the
settings on disk are not the catalogue they tag with."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

from syslog_ng_mod_orvik import cli
from syslog_ng_mod_orvik.cli.exit_codes import ERROR, SUCCESS, WARNINGS
from syslog_ng_mod_orvik.status import (
    DaemonStatus,
    FileHash,
    ParserStatus,
    Refusal,
    file_hashes,
    write_status,
)

EVENTS = """\
[e1]
enabled = true
message-type = "syslog"
message-group-values = "prog"
"""
REFUSAL = Refusal("2026-12-25T22:00:05Z", 'EventSettingsError: /etc/s/20-x.toml:3: event "x": key "enabled": bad')


@pytest.fixture
def settings(tmp_path: Path, no_machine_places: None) -> Path:
    folder = tmp_path / "settings"
    folder.mkdir()
    (folder / "10-events.toml").write_text(EVENTS)
    return folder


def a_dead_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


def entry(kind: str = "loaded", files: tuple[FileHash, ...] = (), message_type: str = "syslog",
          refusal: Refusal | None = None, loaded: str = "2026-12-25T22:00:00Z") -> ParserStatus:
    return ParserStatus(message_type, "PROGRAM", kind, loaded, ("/srv/settings",), None,  # type: ignore[arg-type]
                        files, 1, refusal)


def written(tmp_path: Path, *entries: ParserStatus, pid: int | None = None) -> Path:
    path = tmp_path / "run" / "status.json"
    write_status(path, DaemonStatus(pid or os.getpid(), "2026-12-25T22:00:06Z", entries))
    return path


def test_status_prints_each_parser(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    files = (FileHash("/srv/settings/10-a.toml", "f" * 64), FileHash("/srv/gone.toml", None))
    path = written(tmp_path, entry("saved", files, "audit", REFUSAL), entry("loaded", refusal=REFUSAL))
    assert cli.main(["status", "--status-file", str(path)]) == SUCCESS
    out = capsys.readouterr().out
    pid = os.getpid()
    assert out.startswith(f"{path}: written 2026-12-25T22:00:06Z by process {pid}\n\n"
                          "parser message-type 'audit', group-field 'PROGRAM'\n"
                          "  catalogue:    saved, the last one that loaded on this host (the settings did not load"
                          " at start)\n"
                          "  in force:     since 2026-12-25T22:00:00Z\n"
                          "  events:       1 enabled of this message type\n"
                          "  settings:     /srv/settings; no user file\n"
                          "  files:\n"
                          f"    {'f' * 64}  /srv/settings/10-a.toml\n"
                          f"    {'unreadable':64}  /srv/gone.toml\n"
                          f"  last refusal: 2026-12-25T22:00:05Z: {REFUSAL.message}\n\n"
                          "parser message-type 'syslog', group-field 'PROGRAM'\n")
    assert "  files:        none\n" in out
    # Refused after its catalogue loaded: the refusal is the news.
    assert out.endswith(f"  last refusal: 2026-12-25T22:00:05Z: {REFUSAL.message}\n")
    later = written(tmp_path, entry(refusal=REFUSAL, loaded="2026-12-25T23:00:00Z"))
    assert cli.main(["status", "--status-file", str(later)]) == SUCCESS
    assert capsys.readouterr().out.endswith(
        f"  last refusal: 2026-12-25T22:00:05Z (the catalogue in force loaded after it): {REFUSAL.message}\n")


def test_status_finds_the_file_the_variable_names_and_tells_a_stopped_daemon(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]) -> None:
    pid = a_dead_pid()
    monkeypatch.setenv("ORVIK_STATUS_FILE", str(written(tmp_path, entry(), pid=pid)))
    assert cli.main(["status"]) == SUCCESS
    assert f"by process {pid} (no such process now: syslog-ng has stopped since)\n" in capsys.readouterr().out


@pytest.mark.parametrize(("spoil", "words"), [
    (lambda p: p.unlink(), "cannot read the status file {path}: No such file or directory"),
    (lambda p: p.write_text("{}"), '{path}: not a status file: no "parsers"'),
])
def test_status_without_a_readable_file_is_one_line_and_exit_2(
        tmp_path: Path, capsys: pytest.CaptureFixture[str], spoil: Callable[[Path], object], words: str) -> None:
    path = written(tmp_path, entry())
    spoil(path)
    assert cli.main(["status", "--status-file", str(path)]) == ERROR
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert err.startswith(f"orvik-events: error: {words.format(path=path)} (syslog-ng's orvik parsers write it")


def check(settings: Path, status: Path | None, capsys: pytest.CaptureFixture[str]) -> tuple[int, list[str]]:
    named = [] if status is None else ["--status-file", str(status)]
    code = cli.main(["check", "--settings-dir", str(settings), "--user-config", "", *named])
    lines = capsys.readouterr().out.splitlines()
    return code, lines[:-1]


def test_check_is_quiet_when_syslog_ng_tags_with_these_settings(
        tmp_path: Path, settings: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = written(tmp_path, entry(files=file_hashes([settings / "10-events.toml"])))
    assert check(settings, path, capsys) == (SUCCESS, [])
    assert check(settings, None, capsys) == (SUCCESS, [])  # no status file where the variable points


def test_check_says_which_files_differ_from_the_catalogue_in_force(
        tmp_path: Path, settings: Path, capsys: pytest.CaptureFixture[str]) -> None:
    first, gone = settings / "10-events.toml", settings / "05-gone.toml"
    gone.write_text("")
    in_force = file_hashes([gone, first])
    path = written(tmp_path, entry(files=in_force), entry(files=in_force, message_type="audit"))
    gone.unlink()
    first.write_text(EVENTS + "# changed\n")
    (settings / "20-new.toml").write_text("")
    code, (line,) = check(settings, path, capsys)
    assert code == WARNINGS
    pid = os.getpid()
    assert line == (f"{path}: warning: syslog-ng's parsers of message-type 'syslog', 'audit' (process {pid}) tag "
                    f"with the catalogue loaded 2026-12-25T22:00:00Z, which differs from these settings (changed "
                    f"{first}; new {settings / '20-new.toml'}; gone {gone}): `syslog-ng-ctl reload` loads them")


def test_check_says_when_syslog_ng_tags_with_a_stand_in(
        tmp_path: Path, settings: Path, capsys: pytest.CaptureFixture[str]) -> None:
    same = file_hashes([settings / "10-events.toml"])
    path = written(tmp_path, entry("saved", same, refusal=REFUSAL), entry("packaged", message_type="audit"))
    code, lines = check(settings, path, capsys)
    assert code == WARNINGS and len(lines) == 2
    assert [line.split(" tag with the ")[1].split(" since")[0] for line in lines] == ["saved catalogue",
                                                                                   "packaged catalogue"]
    assert all(line.endswith("not with these settings, which did not load at its start: `syslog-ng-ctl reload` "
                             "loads them") for line in lines)


def test_check_ignores_a_stopped_daemon_and_warns_of_an_unreadable_status(
        tmp_path: Path, settings: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = written(tmp_path, entry("packaged"), pid=a_dead_pid())
    assert check(settings, path, capsys) == (SUCCESS, [])
    path.write_text("[")
    code, (line,) = check(settings, path, capsys)
    assert code == WARNINGS
    assert line.startswith(f"warning: cannot tell which catalogue syslog-ng tags with: {path}: not a status file")
