"""What every orvik-events command gets from the registry and the base it runs on: the
settings options, one line for a failure with its exit status, bare words after options only
where the command takes them, and a quiet end when the reader goes away."""

from __future__ import annotations

import argparse
import subprocess
import sys
import textwrap
from collections.abc import Callable
from pathlib import Path
from typing import TextIO

import pytest

from syslog_ng_mod_orvik import cli
from syslog_ng_mod_orvik.cli import entry_point
from syslog_ng_mod_orvik.cli.base import CliError, Command
from syslog_ng_mod_orvik.cli.commands import COMMANDS
from syslog_ng_mod_orvik.cli.exit_codes import ERROR, WARNINGS
from syslog_ng_mod_orvik.cli.settings import read_settings

EVENT = """\
[e{n}]
enabled = true
message-type = "syslog"
message-group-values = "prog{n}"
filter-values = {{ MESSAGE = "a message long enough to fill the pipe of a reader that stops early" }}
"""


def register(monkeypatch: pytest.MonkeyPatch, command: Command) -> None:
    monkeypatch.setattr(entry_point, "COMMANDS", (*COMMANDS, command))


def failing(error: Exception) -> Callable[[argparse.Namespace, TextIO], int]:
    def run(args: argparse.Namespace, out: TextIO) -> int:
        raise error
    return run


@pytest.fixture
def folder(tmp_path: Path, no_machine_places: None) -> Path:
    folder = tmp_path / "settings"
    folder.mkdir()
    (folder / "10-events.toml").write_text("".join(EVENT.format(n=n) for n in range(3)))
    return folder


def test_a_registered_command_is_listed_and_reads_the_settings_its_options_name(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], folder: Path
) -> None:
    def count(args: argparse.Namespace, out: TextIO) -> int:
        print(len(read_settings(args)), *args.words, file=out)
        return WARNINGS

    def words(parser: argparse.ArgumentParser) -> None:
        parser.add_argument("words", nargs="*", help="words")
        parser.add_argument("--loud", action="store_true", help="loud")

    register(monkeypatch, Command("count", "count the events", "Count the events.", count, words,
                                  trailing_words="words"))
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    assert "count the events" in capsys.readouterr().out
    assert cli.main(["count", "a", "--loud", "b", "--settings-dir", str(folder), "--user-config", ""]) == WARNINGS
    assert capsys.readouterr().out == "3 a b\n"


def test_bare_words_after_an_option_are_refused_where_a_command_takes_none(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str], folder: Path
) -> None:
    register(monkeypatch, Command("quiet", "h", "d", lambda args, out: 0))
    with pytest.raises(SystemExit) as exit_info:
        cli.main(["quiet", "--settings-dir", str(folder), "stray"])
    assert exit_info.value.code == 2 and "unrecognized arguments: stray" in capsys.readouterr().err


@pytest.mark.parametrize(("error", "line"), [
    (CliError("no such place"), "orvik-events: error: no such place\n"),
    (ImportError("no module named x"), "orvik-events: error: the package is incomplete: no module named x\n"),
])
@pytest.mark.parametrize("reads_settings", [True, False])
def test_a_failure_is_one_line_and_the_error_status(
    monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str],
    error: Exception, line: str, reads_settings: bool,
) -> None:
    register(monkeypatch, Command("fail", "h", "d", failing(error), reads_settings=reads_settings))
    assert cli.main(["fail"]) == ERROR
    assert capsys.readouterr() == ("", line)
    if reads_settings:
        assert cli.main(["fail", "--traceback"]) == ERROR
        err = capsys.readouterr().err
        assert err.startswith("Traceback") and err.endswith(line)


def test_a_reader_that_stops_early_ends_the_command_quietly(folder: Path) -> None:
    # Far more than a pipe holds, so the writes outlive the reader.
    (folder / "10-events.toml").write_text("".join(EVENT.format(n=n) for n in range(3000)))
    command = [sys.executable, "-m", "syslog_ng_mod_orvik", "show", "--settings-dir", str(folder), "--user-config", ""]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as show:
        assert show.stdout is not None and show.stderr is not None
        assert show.stdout.readline() == b"message type syslog\n"
        show.stdout.close()
        err = show.stderr.read()
    assert (show.returncode, err) == (0, b""), textwrap.shorten(err.decode(), 400)
