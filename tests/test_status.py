"""The status file of a daemon's parsers: written whole, read back typed, refused with one
clear line when it is not one."""

from __future__ import annotations

import hashlib
import json
import os
import stat
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from syslog_ng_mod_orvik.status import (
    DaemonStatus,
    FileHash,
    ParserStatus,
    Refusal,
    StatusFileError,
    file_hashes,
    read_status,
    status_file,
    write_status,
)

AUDIT = ParserStatus("audit", ".auditd.key", "saved", "2026-12-25T22:00:00Z", ("/usr/share/s", "/etc/s"),
                     "/etc/orvik-syslog.conf", (FileHash("/usr/share/s/10-a.toml", "0" * 64),), 12,
                     Refusal("2026-12-25T22:00:01Z", 'EventSettingsError: /etc/s/x.toml:3: event "e": key "k": bad'))
SYSLOG = ParserStatus("syslog", "PROGRAM", "packaged", "2026-12-25T22:00:00Z", ("/pkg",), None, (), 0, None)
STATUS = DaemonStatus(812, "2026-12-25T22:00:02Z", (AUDIT, SYSLOG))


def test_written_status_reads_back_the_same(tmp_path: Path) -> None:
    path = tmp_path / "run" / "orvik" / "status.json"
    write_status(path, STATUS)
    assert read_status(path) == STATUS
    assert stat.S_IMODE(path.stat().st_mode) == 0o644 and stat.S_IMODE(path.parent.stat().st_mode) == 0o755
    document = json.loads(path.read_text())
    assert list(document) == ["pid", "written", "parsers"]
    assert list(document["parsers"][0]) == ["message-type", "group-field", "catalogue", "loaded", "settings-dirs",
                                            "user-file", "files", "events", "last-refusal"]
    assert document["parsers"][1]["last-refusal"] is None


def test_a_rewrite_replaces_the_file_whole(tmp_path: Path) -> None:
    path = tmp_path / "status.json"
    write_status(path, STATUS)
    inode = path.stat().st_ino
    fewer = DaemonStatus(813, "2026-12-25T23:00:00Z", (SYSLOG,))
    write_status(path, fewer)
    assert read_status(path) == fewer and path.stat().st_ino != inode
    assert os.listdir(tmp_path) == ["status.json"]


def change(edit: Callable[[dict[str, Any]], None]) -> Callable[[Path], None]:
    def apply(path: Path) -> None:
        document = json.loads(path.read_text())
        edit(document)
        path.write_text(json.dumps(document))

    return apply


def first_parser(**values: Any) -> Callable[[Path], None]:
    return change(lambda d: d["parsers"][0].update(values))


@pytest.mark.parametrize(
    ("spoil", "message"),
    [
        (lambda p: p.unlink(), "cannot read the status file {path}: No such file or directory"),
        (lambda p: (p.unlink(), p.mkdir()), "cannot read the status file {path}: not a regular file"),
        (lambda p: p.write_text("{"), "{path}: not a status file: Expecting property name"),
        (lambda p: p.write_text("[]"), "{path}: not a status file: not a JSON object"),
        (lambda p: p.write_bytes(b"\xff"), "{path}: not a status file: 'utf-8' codec can't decode"),
        (change(lambda d: d.pop("pid")), '{path}: not a status file: no "pid"'),
        (change(lambda d: d.update(pid=True)), '{path}: not a status file: "pid" is true'),
        (first_parser(events="12"), '{path}: not a status file: "events" is "12"'),
        (first_parser(catalogue="cached"),
         "{path}: not a status file: \"catalogue\" is 'cached', not one of loaded, saved, packaged"),
        (first_parser(files=[["/a", None]]), '{path}: not a status file: an entry of "files" is no object'),
        (first_parser(**{"settings-dirs": [1]}), '"settings-dirs" holds something other than text'),
        (first_parser(**{"last-refusal": {"time": "t"}}), '{path}: not a status file: no "message"'),
        (change(lambda d: d.update(parsers=[1])), "not a status file: a parser's entry is no object"),
    ],
)
def test_what_is_no_status_file_is_one_clear_line(tmp_path: Path, spoil: Callable[[Path], Any], message: str) -> None:
    path = tmp_path / "status.json"
    write_status(path, STATUS)
    spoil(path)
    with pytest.raises(StatusFileError) as refused:
        read_status(path)
    assert message.format(path=path) in str(refused.value) and "\n" not in str(refused.value)


def test_a_fifo_in_the_status_file_place_is_refused_without_waiting(tmp_path: Path) -> None:
    path = tmp_path / "status.json"
    os.mkfifo(path)
    with pytest.raises(StatusFileError, match="not a regular file"):
        read_status(path)


def test_file_hashes_are_the_contents_sha256_or_none(tmp_path: Path) -> None:
    text = tmp_path / "a.toml"
    text.write_bytes(b"[e]\nenabled = true\n")
    os.mkfifo(tmp_path / "fifo.toml")
    (tmp_path / "dir.toml").mkdir()
    names = [text, tmp_path / "missing.toml", tmp_path / "fifo.toml", tmp_path / "dir.toml"]
    assert file_hashes(names) == (
        FileHash(str(text), hashlib.sha256(text.read_bytes()).hexdigest()),
        *(FileHash(str(name), None) for name in names[1:]),
    )


@pytest.mark.parametrize(("option", "variable", "expected"), [
    ("/tmp/s.json", "/env/s.json", "/tmp/s.json"),
    (None, "/env/s.json", "/env/s.json"),
    (None, None, "/run/syslog-ng-mod-orvik/status.json"),
])
def test_the_status_file_is_the_option_else_the_variable_else_the_default(
        monkeypatch: pytest.MonkeyPatch, option: str | None, variable: str | None, expected: str) -> None:
    if variable is None:
        monkeypatch.delenv("ORVIK_STATUS_FILE", raising=False)
    else:
        monkeypatch.setenv("ORVIK_STATUS_FILE", variable)
    assert status_file(option) == Path(expected)
