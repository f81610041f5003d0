"""A real syslog-ng started while the settings are broken: it starts, tags with the catalogue
that last loaded on this host or else the packaged one, says so, and shows it in its status file."""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
import tomllib
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import PACKAGED_SETTINGS_DIR
from syslog_ng_mod_orvik.status import read_status
from test_e2e_syslog_ng import BAD_REGEX, FIRST, PARSERS, USER_CHANGES, Daemon, Tags, expected_for, lines_with

# The local file's fault as the loader words it, at its place in the local directory.
FAULT = ('local/20-broken.toml:7: event "bad-regex": key "filter-regular-expressions": field "MESSAGE": '
         "not a regular expression: missing ), unterminated subpattern at position 8")
PACKAGED_EVENTS = {name for path in PACKAGED_SETTINGS_DIR.glob("*.toml") for name in tomllib.loads(path.read_text())}
# Events of the test's own settings that the packaged catalogue lacks.
OWN_EVENTS = {"exec-tmp", "exec-root"}


@pytest.fixture
def daemon(tmp_path: Path) -> Iterator[Daemon]:
    instance = Daemon(tmp_path, to_stderr=False)
    instance.use_local_dir()
    try:
        yield instance
    finally:
        instance.stop()


def tags_as_first(daemon: Daemon, batch: int) -> None:
    found = daemon.feed(batch)
    assert set(found) == set(FIRST) and found == expected_for(FIRST, found)


def saved_then_broken(daemon: Daemon) -> None:
    """A start that loads (and saves) the catalogue, then a broken local file, and a user file
    that would change the tags had the settings loaded."""
    daemon.start()
    tags_as_first(daemon, 1)
    daemon.stop()
    (daemon.local / "20-broken.toml").write_text(BAD_REGEX)
    daemon.user_file.write_text(USER_CHANGES)


def parser_lines(daemon: Daemon, words: str) -> list[str]:
    """The parsers' log lines holding ``words``, from the parser's name on (without the ";"
    syslog-ng ends its own messages with)."""
    return [line[line.index("orvik parser ("):].removesuffix(";") for line in lines_with(daemon.messages(), words)]


def events_tagged(found: dict[str, list[Tags]]) -> set[str]:
    return {tags[0] for all_tags in found.values() for tags in all_tags if tags[0] is not None}


def test_a_broken_local_file_at_start_tags_with_the_saved_catalogue(daemon: Daemon) -> None:
    saved_then_broken(daemon)
    daemon.start()
    tags_as_first(daemon, 2)
    lines = parser_lines(daemon, "cannot be loaded")
    assert [line.split(":", 1)[0] for line in lines] == PARSERS, daemon.messages()
    saved = daemon.state / "saved-catalogue.json"
    for line in lines:
        assert (f": the event catalogue cannot be loaded, so this parser tags with the catalogue last loaded on this "
                f"host (saved ") in line
        assert (f" in {saved}, read then from {daemon.settings}, {daemon.local}, user file {daemon.user_file}), "
                f"3 enabled events of this message type, until a reload loads it: EventSettingsError: "
                f"{daemon.local / '20-broken.toml'}:7: ") in line
        assert FAULT in line
    status = read_status(daemon.status_file)
    assert [(p.message_type, p.catalogue, p.events) for p in status.parsers] == [("audit", "saved", 3),
                                                                                ("syslog", "saved", 3)]
    assert all(p.last_refusal is not None and FAULT in p.last_refusal.message for p in status.parsers)


def test_a_broken_file_and_no_saved_catalogue_tags_with_the_packaged_one(daemon: Daemon) -> None:
    (daemon.local / "20-broken.toml").write_text(BAD_REGEX)
    daemon.start()
    found = daemon.feed(1)
    tagged = events_tagged(found)
    assert tagged and tagged <= PACKAGED_EVENTS and not tagged & OWN_EVENTS, found
    lines = parser_lines(daemon, "cannot be loaded")
    assert len(lines) == 2 and all(
        f"so this parser tags with the packaged catalogue alone ({PACKAGED_SETTINGS_DIR}, no local settings, "
        "no user file)" in line and FAULT in line for line in lines), daemon.messages()
    assert [p.catalogue for p in read_status(daemon.status_file).parsers] == ["packaged", "packaged"]
    assert not (daemon.state / "saved-catalogue.json").exists()  # what did not load is not saved


def give_away(path: Path) -> None:
    os.chown(path, 65534, 65534)


def into_directory(path: Path) -> None:
    path.unlink()
    path.mkdir()


@pytest.mark.parametrize(
    ("spoil", "reason"),
    [
        pytest.param(give_away, "the saved catalogue is owned by nobody (uid 65534) (mode 0644): only root may own it",
                     marks=pytest.mark.skipif(os.geteuid() != 0, reason="only root gives a file away"),
                     id="not owned by root"),
        pytest.param(into_directory, "cannot read the saved catalogue: not a regular file", id="unreadable"),
        pytest.param(lambda p: p.chmod(0o664), f"the saved catalogue is writable by its group (gid {os.getegid()}, "
                     "mode 0664): only its owner may write it", id="group-writable"),
    ],
)
def test_a_saved_catalogue_that_cannot_be_trusted_gives_way_to_the_packaged_one(
        daemon: Daemon, spoil: Callable[[Path], None], reason: str) -> None:
    saved_then_broken(daemon)
    saved = daemon.state / "saved-catalogue.json"
    spoil(saved)
    daemon.start()
    tagged = events_tagged(daemon.feed(2))
    assert tagged and tagged <= PACKAGED_EVENTS and not tagged & OWN_EVENTS
    (refused,) = parser_lines(daemon, "the saved catalogue is refused")
    assert refused == f"{PARSERS[0]}: the saved catalogue is refused: EventSettingsError: {saved}: {reason}", refused
    assert len([line for line in parser_lines(daemon, "tags with the packaged catalogue alone") if FAULT in line]) == 2


def test_a_file_that_stays_broken_is_reported_at_every_reload(daemon: Daemon) -> None:
    saved_then_broken(daemon)
    daemon.start()
    for reload in (1, 2):
        daemon.reload()
        daemon.wait_for(lambda: len(parser_lines(daemon, "cannot be reloaded")) == 2 * reload, "the refusals")
    refusals = parser_lines(daemon, "cannot be reloaded, keeping the one in use (the catalogue last loaded on this")
    assert len(refusals) == 4 and all(FAULT in line for line in refusals), daemon.messages()
    tags_as_first(daemon, 2)
    assert [p.catalogue for p in read_status(daemon.status_file).parsers] == ["saved", "saved"]

    (daemon.local / "20-broken.toml").unlink()
    daemon.reload()
    status = read_status(daemon.status_file)
    assert [(p.catalogue, p.events) for p in status.parsers] == [("loaded", 2), ("loaded", 3)]


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_the_status_file_after_start_and_after_a_reload(daemon: Daemon) -> None:
    daemon.start()
    status = read_status(daemon.status_file)
    assert daemon.process is not None and status.pid == daemon.process.pid
    settings_file = daemon.settings / "10-events.toml"
    for entry, (message_type, group_field) in zip(status.parsers, [("audit", ".auditd.key"), ("syslog", "PROGRAM")]):
        assert (entry.message_type, entry.group_field, entry.catalogue, entry.events, entry.last_refusal) == (
            message_type, group_field, "loaded", 3, None)
        assert entry.settings_dirs == (str(daemon.settings), str(daemon.local))
        assert entry.user_file == str(daemon.user_file)
        assert [(f.path, f.sha256) for f in entry.files] == [(str(settings_file), sha256(settings_file)),
                                                            (str(daemon.user_file), sha256(daemon.user_file))]
    assert len(status.parsers) == 2

    daemon.user_file.write_text(USER_CHANGES)
    daemon.reload()
    after = read_status(daemon.status_file)
    assert after.written >= status.written and after.pid == status.pid
    assert [p.events for p in after.parsers] == [2, 3]  # etc-write is off now
    assert all(p.files[-1].sha256 == sha256(daemon.user_file) for p in after.parsers)


def orvik_events(daemon: Daemon, *args: str) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, **{k: v for k, v in daemon.env.items() if k.startswith("ORVIK_")}}
    return subprocess.run([sys.executable, "-m", "syslog_ng_mod_orvik", *args], env=env, capture_output=True,
                          text=True, timeout=60, check=False)


def test_status_and_check_tell_what_the_running_daemon_tags_with(daemon: Daemon) -> None:
    daemon.start()
    shown = orvik_events(daemon, "status")
    assert shown.returncode == 0 and shown.stdout.count("  catalogue:    loaded, read from the settings\n") == 2, shown
    assert orvik_events(daemon, "check").stdout.count("syslog-ng-ctl reload") == 0

    daemon.user_file.write_text(USER_CHANGES)
    checked = orvik_events(daemon, "check")
    (line,) = [line for line in checked.stdout.splitlines() if "syslog-ng-ctl reload" in line]
    assert line.startswith(f"{daemon.status_file}: warning: syslog-ng's parsers of message-type 'audit', 'syslog' "
                           f"(process {daemon.process.pid if daemon.process else None}) tag with the catalogue loaded ")
    assert f"which differs from these settings (changed {daemon.user_file})" in line and checked.returncode == 1
    daemon.reload()
    assert "syslog-ng-ctl reload" not in orvik_events(daemon, "check").stdout

    (daemon.local / "20-broken.toml").write_text(BAD_REGEX)
    daemon.reload()
    shown = orvik_events(daemon, "status")
    assert shown.stdout.count(f"EventSettingsError: {daemon.local / '20-broken.toml'}:7: ") == 2, shown.stdout
