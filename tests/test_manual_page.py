"""The manual page names every command and option the tool has, and no other."""

from __future__ import annotations

import argparse
import re
from pathlib import Path

import pytest

from syslog_ng_mod_orvik.cli import build_parser
from syslog_ng_mod_orvik.cli.commands import COMMANDS

MANUAL = Path(__file__).resolve().parents[1] / "debian" / "orvik-events.1"
# Taken by every command that reads the settings; the manual says so once.
SETTINGS_OPTIONS = {"--settings-dir", "--user-config", "--traceback"}


def _sections() -> dict[str, str]:
    """Section name -> its text with the font macros and escapes taken out."""
    text = MANUAL.read_text(encoding="utf-8").replace("\\-", "-")
    text = re.sub(r"\\f[BIRP]", "", text)
    text = re.sub(r"^\.(?:B|I|BR|RB|IR|RI|TP|PP|br)\b ?", "", text, flags=re.M)
    parts = re.split(r"^\.SH (\S+)\n", text, flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


def _options(parser: argparse.ArgumentParser) -> set[str]:
    return {name for action in parser._actions for name in action.option_strings
            if name.startswith("--") and name != "--help"}


def _subparsers() -> dict[str, argparse.ArgumentParser]:
    action = next(a for a in build_parser()._actions if isinstance(a, argparse._SubParsersAction))
    return dict(action.choices)


@pytest.mark.parametrize("name", [command.name for command in COMMANDS])
def test_the_synopsis_shows_each_command_with_its_own_options(name: str) -> None:
    synopsis = _sections()["SYNOPSIS"]
    lines = [line for line in synopsis.split("orvik-events ")[1:] if line.split()[0] == name]
    assert len(lines) == 1, f"{name} is not in the synopsis once"
    shown = set(re.findall(r"--[a-z][a-z-]*", lines[0]))
    assert shown == _options(_subparsers()[name]) - SETTINGS_OPTIONS


def test_the_manual_names_the_commands_that_read_the_settings() -> None:
    # Font macros leave a blank before the punctuation they set in roman.
    description = re.sub(r" ([,;.])", r"\1", " ".join(_sections()["DESCRIPTION"].split()))
    sentence = re.search(r"([^.]*) take --settings-dir DIR, --user-config FILE and --traceback;", description)
    assert sentence is not None
    named = re.findall(r"[a-z][a-z-]*", sentence.group(1).replace(" and ", " "))
    assert named == [command.name for command in COMMANDS if command.reads_settings]
    for name in named:
        assert SETTINGS_OPTIONS <= _options(_subparsers()[name])
