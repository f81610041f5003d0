"""The catalogue kept for a start with broken settings: saved whole, read back by the rules of
settings files, and built again through the loading API into the same index."""

from __future__ import annotations

import datetime
import json
import os
import re
import stat
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from syslog_ng_mod_orvik import loading
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import EventSettingsError
from syslog_ng_mod_orvik.saved_catalogue import (
    SAVED_FILE_NAME,
    SettingsText,
    read_saved,
    save,
    settings_text,
    state_dir,
)
from syslog_ng_mod_orvik.status import FileHash, file_hashes

E2E_SETTINGS = Path(__file__).resolve().parent / "e2e" / "settings"
AS_ROOT = pytest.mark.skipif(os.geteuid() != 0, reason="only root gives a file away")

SETTINGS = {"etc-write": {"event-id": "etc-write", "enabled": "1", "message-type": "audit",
                          "message-group-values": ["etc"], "filter-values": {"f": [1, 2.5, "x"]}},
            "off": {"event-id": "off", "enabled": "0"}}
FILES = (FileHash("/srv/settings/10-a.toml", "ab" * 32), FileHash("/srv/user.conf", None))


def saved_here(directory: Path, settings: dict[str, Any] | SettingsText | None = None) -> bool:
    return save(directory, SETTINGS if settings is None else settings, ["/srv/settings", Path("/srv/local")],
                "/srv/user.conf", FILES)


def test_saved_settings_come_back_as_saved(tmp_path: Path) -> None:
    directory = tmp_path / "var" / "state"
    assert saved_here(directory) is True
    assert stat.S_IMODE(directory.stat().st_mode) == 0o755
    path = directory / SAVED_FILE_NAME
    assert stat.S_IMODE(path.stat().st_mode) == 0o644
    saved = read_saved(directory)
    assert saved is not None
    assert (saved.path, saved.settings, saved.settings_dirs, saved.user_file, saved.files) == (
        path, SETTINGS, ("/srv/settings", "/srv/local"), "/srv/user.conf", FILES)
    assert datetime.datetime.fromisoformat(saved.saved.replace("Z", "+00:00")).tzinfo is not None
    assert sorted(os.listdir(directory)) == [SAVED_FILE_NAME]  # no temporary file left


def test_the_same_settings_are_not_written_again(tmp_path: Path) -> None:
    assert saved_here(tmp_path) is True
    inode = (tmp_path / SAVED_FILE_NAME).stat().st_ino
    assert saved_here(tmp_path) is False
    assert (tmp_path / SAVED_FILE_NAME).stat().st_ino == inode
    changed = {**SETTINGS, "off": {"event-id": "off", "enabled": "1"}}
    assert saved_here(tmp_path, changed) is True
    saved = read_saved(tmp_path)
    assert saved is not None and saved.settings == changed


def test_a_corrupt_saved_file_is_replaced_by_the_next_good_load(tmp_path: Path) -> None:
    (tmp_path / SAVED_FILE_NAME).write_text("{")
    assert saved_here(tmp_path) is True
    assert read_saved(tmp_path) is not None


def test_nothing_saved_is_none(tmp_path: Path) -> None:
    assert read_saved(tmp_path / "missing") is None
    assert read_saved(tmp_path) is None


def test_the_index_built_from_saved_settings_is_the_loaded_one(tmp_path: Path) -> None:
    loaded = loading.load_catalogue(E2E_SETTINGS, user_file=None, local_dir=None)
    assert save(tmp_path, loaded.settings, loaded.settings_dirs, None, file_hashes(loaded.files))
    saved = read_saved(tmp_path)
    assert saved is not None
    again = loading.catalogue_from_settings(saved.settings)
    assert again.index() == loaded.index() and again.index()
    assert saved.files == tuple(FileHash(str(p), h.sha256) for p, h in zip(loaded.files, file_hashes(loaded.files)))


def test_the_daemons_saved_text_is_the_file_a_copy_of_the_settings_saves(tmp_path: Path) -> None:
    """The daemon keeps the settings as read only as their saved text, made while the loader's
    mappings held compiled patterns and before the catalogue processed them."""
    copied = loading.load_catalogue(E2E_SETTINGS, user_file=None, local_dir=None)
    kept = loading.load_catalogue(E2E_SETTINGS, user_file=None, local_dir=None, matching_only=True,
                                  keep_as_read=settings_text)
    assert isinstance(kept.kept, SettingsText) and kept.settings == {}
    assert any(isinstance(p, re.Pattern) for e in kept.processed.values()
               for p in e.get("filter-regular-expressions", {}).values())
    for name, settings in (("copy", copied.settings), ("text", kept.kept)):
        assert save(tmp_path / name, settings, ["/srv/settings"], None, FILES) is True
    copy_text, kept_text = ((tmp_path / name / SAVED_FILE_NAME).read_text() for name in ("copy", "text"))
    assert copy_text.split('"saved": ')[1].split(", ", 1)[1] == kept_text.split('"saved": ')[1].split(", ", 1)[1]
    # Examples are the tools' and stay out of the daemon's load; the rest is as read.
    saved = read_saved(tmp_path / "text")
    assert saved is not None
    assert saved.settings == {event: {k: v for k, v in values.items() if k not in ("examples", "counter-examples")}
                              for event, values in copied.settings.items()}


@pytest.mark.parametrize("kept", [False, True], ids=["settings", "their saved text"])
def test_a_value_json_cannot_hold_is_not_saved(tmp_path: Path, kept: bool) -> None:
    dated = {"e": {"event-id": "e", "enabled": "1", "note": datetime.date(2026, 1, 1)}}
    with pytest.raises(TypeError, match="a value of type date"):
        saved_here(tmp_path, settings_text(dated) if kept else dated)
    assert not (tmp_path / SAVED_FILE_NAME).exists()


def give_away(path: Path) -> None:
    os.chown(path, 65534, 65534)


def rewrite(text: str) -> Callable[[Path], None]:
    return lambda path: path.write_text(text)


def edit(change: Callable[[dict[str, Any]], None]) -> Callable[[Path], None]:
    def apply(path: Path) -> None:
        document = json.loads(path.read_text())
        change(document)
        path.write_text(json.dumps(document))

    return apply


def into_directory(path: Path) -> None:
    path.unlink()
    path.mkdir()


def into_link(path: Path) -> None:
    target = path.with_name("elsewhere.json")
    path.rename(target)
    path.symlink_to(target)


def into_fifo(path: Path) -> None:
    path.unlink()
    os.mkfifo(path)


REFUSED = [
    pytest.param(give_away, "the saved catalogue is owned by nobody (uid 65534) (mode 0644): only root",
                 marks=AS_ROOT, id="not owned by root"),
    pytest.param(lambda p: p.chmod(0o664),
                 f"the saved catalogue is writable by its group (gid {os.getegid()}, mode 0664)", id="group-writable"),
    pytest.param(lambda p: p.chmod(0o646), "the saved catalogue is writable by every user (mode 0646",
                 id="world-writable"),
    pytest.param(rewrite('{"format": 1, "settings"'), "the saved catalogue is corrupt: Expecting", id="truncated"),
    pytest.param(rewrite("[]"), "the saved catalogue is corrupt: not a JSON object", id="not an object"),
    pytest.param(lambda p: p.write_bytes(b'{"a": "\xff"}'), "the saved catalogue is corrupt: 'utf-8' codec",
                 id="not UTF-8"),
    pytest.param(edit(lambda d: d.update(format=2)), 'the saved catalogue is corrupt: "format" is not 1',
                 id="another format"),
    pytest.param(edit(lambda d: d["settings"]["off"].update({"enabled": True})),
                 "the saved catalogue is corrupt: the settings of event 'off' are not as the loader returns them",
                 id="enabled not 1 or 0"),
    pytest.param(edit(lambda d: d["settings"]["off"].update({"event-id": "other"})),
                 "the settings of event 'off' are not as the loader returns them", id="another event's settings"),
    pytest.param(edit(lambda d: d.update({"settings-dirs": "/srv"})),
                 'the saved catalogue is corrupt: "settings-dirs" is missing or of the wrong kind', id="dirs a string"),
    pytest.param(edit(lambda d: d.update({"files": [{"path": 1, "sha256": None}]})),
                 '"path" is missing or of the wrong kind', id="a file without a path"),
    pytest.param(into_directory, "cannot read the saved catalogue: not a regular file", id="a directory"),
    pytest.param(into_link, "cannot read the saved catalogue: it is a symbolic link", id="a link"),
    pytest.param(into_fifo, "cannot read the saved catalogue: not a regular file", id="a FIFO"),
]


@pytest.mark.parametrize(("spoil", "reason"), REFUSED)
def test_a_saved_file_that_cannot_be_trusted_or_read_is_refused(
        tmp_path: Path, spoil: Callable[[Path], None], reason: str) -> None:
    saved_here(tmp_path)
    path = tmp_path / SAVED_FILE_NAME
    spoil(path)
    reader = threading.Thread(target=lambda: pytest.raises(EventSettingsError, read_saved, tmp_path))
    reader.start()
    reader.join(10)
    assert not reader.is_alive(), "reading the saved catalogue hangs"
    with pytest.raises(EventSettingsError) as refused:
        read_saved(tmp_path)
    assert str(refused.value).startswith(f"{path}: ") and reason in str(refused.value)
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize(
    ("spoil", "reason"),
    [
        pytest.param(give_away, "the state directory is owned by nobody (uid 65534)", marks=AS_ROOT,
                     id="not owned by root"),
        pytest.param(lambda p: p.chmod(0o775), "the state directory is writable by its group", id="group-writable"),
        pytest.param(lambda p: p.chmod(0o1777), "the state directory is writable by every user", id="world-writable"),
    ],
)
def test_a_state_directory_others_can_write_is_neither_read_nor_written(
        tmp_path: Path, spoil: Callable[[Path], None], reason: str) -> None:
    directory = tmp_path / "state"
    saved_here(directory)
    before = (directory / SAVED_FILE_NAME).read_bytes()
    spoil(directory)
    for attempt in (lambda: read_saved(directory), lambda: saved_here(directory, {})):
        with pytest.raises(EventSettingsError) as refused:
            attempt()
        assert str(refused.value).startswith(f"{directory}: {reason}")
    assert (directory / SAVED_FILE_NAME).read_bytes() == before


@pytest.mark.parametrize(("option", "variable", "expected"), [
    ("/opt/state", "/env/state", "/opt/state"),
    (None, "/env/state", "/env/state"),
    (None, None, "/var/lib/syslog-ng-mod-orvik"),
    ("", "", "/var/lib/syslog-ng-mod-orvik"),
])
def test_the_state_directory_is_the_option_else_the_variable_else_the_default(
        monkeypatch: pytest.MonkeyPatch, option: str | None, variable: str | None, expected: str) -> None:
    if variable is None:
        monkeypatch.delenv("ORVIK_STATE_DIR", raising=False)
    else:
        monkeypatch.setenv("ORVIK_STATE_DIR", variable)
    assert state_dir(option) == Path(expected)
