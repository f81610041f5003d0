"""The orvik-events command, run in-process on small settings directories."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import sysconfig
import textwrap
import tomllib
import types
from pathlib import Path
from typing import Any

import pytest

from syslog_ng_mod_orvik import cli
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import SETTINGS_DIR_VARIABLE, USER_FILE_VARIABLE

EVENTS = "syslog_ng_mod_orvik.config.mod_orvik_events"
LOADER = "syslog_ng_mod_orvik.config.mod_orvik_events_loader"


# --------------------------------------------------------------------------- helpers

AUDIT_EVENT = """
    ["file-write"]
    enabled = "1"
    message-type = "audit"
    message-group-values = "file"
    message-syslog-facility = "authpriv"
    message-syslog-priority = "warning"
    message-audit-rules = "-a always,exit -F arch=b64 -S openat -k file"
    filter-values = { ".auditd.syscall" = ["openat", "open"], ".auditd.a2" = "O_WRONLY|O_CREAT" }
    exclude-values = { ".auditd.exe" = "/usr/bin/true" }
    filter-regular-expressions = { ".auditd.comm" = '^ssh\\d+ x' }
"""
DISABLED_EVENT = """
    ["old-login"]
    enabled = "0"
    message-type = "login"
    message-syslog-facility = "bogus"
"""


def settings_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, *files: str) -> Path:
    """A settings directory with one TOML file per text, and the loader pointed at it."""
    folder = tmp_path / "event-settings"
    folder.mkdir(exist_ok=True)
    for number, text in enumerate(files):
        (folder / f"{number:02d}-events.toml").write_text(textwrap.dedent(text))
    user = tmp_path / "orvik-syslog.conf"
    user.touch()
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(folder))
    monkeypatch.setenv(USER_FILE_VARIABLE, str(user))
    return folder


def run(capsys: pytest.CaptureFixture[str], *argv: str) -> tuple[int, str, str]:
    status = cli.main(list(argv))
    captured = capsys.readouterr()
    return status, captured.out, captured.err


# --------------------------------------------------------------------------- show


def test_show_prints_index_with_codes_and_converted_values(tmp_path, monkeypatch, capsys):
    settings_dir(tmp_path, monkeypatch, AUDIT_EVENT, DISABLED_EVENT)
    status, out, err = run(capsys, "show")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[:3] == ["message type audit", "  group file", "    event file-write"]
    assert re.search(r"^ +facility +10 \(authpriv\)$", out, re.M)
    assert re.search(r"^ +severity +4 \(warning\)$", out, re.M)
    assert re.search(r"^ +filter +\.auditd\.syscall: 257 \(openat\), 2 \(open\)$", out, re.M)
    assert re.search(r"^ +\.auditd\.a2: 41 \(O_WRONLY\|O_CREAT\)$", out, re.M)
    assert re.search(r"^ +exclude +\.auditd\.exe: /usr/bin/true$", out, re.M)
    assert re.search(r"^ +regex +\.auditd\.comm: \^ssh\\d\+ x$", out, re.M)
    index, rest = out.split("\ndisabled events\n")
    assert "old-login" not in index and "login" not in index
    assert rest.splitlines() == [
        "  event old-login  (disabled)",
        "read",
        f"  settings directory  {tmp_path / 'event-settings'}",
        f"  user file           {tmp_path / 'orvik-syslog.conf'}",
    ]


def test_show_json_shape(tmp_path, monkeypatch, capsys):
    settings_dir(tmp_path, monkeypatch, AUDIT_EVENT, """
        [plain]
        enabled = "1"
        message-type = "login"
        message-syslog-facility = "Auth"
    """)
    status, out, _ = run(capsys, "show", "--json")
    assert status == 0
    shown = json.loads(out)
    assert list(shown) == ["message-types", "disabled", "read"]
    assert shown["disabled"] == []
    assert shown["read"] == {"settings-dirs": [str(tmp_path / "event-settings")],
                             "files": [str(tmp_path / "event-settings" / f"0{n}-events.toml") for n in (0, 1)],
                             "user-file": str(tmp_path / "orvik-syslog.conf")}
    assert list(shown["message-types"]) == ["audit", "login"]
    (event,) = shown["message-types"]["audit"]["file"]
    assert event == {
        "event-id": "file-write",
        "facility": {"code": 10, "written": "authpriv"},
        "severity": {"code": 4, "written": "warning"},
        "filter-values": {
            ".auditd.syscall": [{"value": "257", "name": "openat"}, {"value": "2", "name": "open"}],
            ".auditd.a2": [{"value": "41", "name": "O_WRONLY|O_CREAT"}],
        },
        "exclude-values": {".auditd.exe": ["/usr/bin/true"]},
        "filter-regular-expressions": {".auditd.comm": "^ssh\\d+ x"},
    }
    (plain,) = shown["message-types"]["login"][""]
    assert plain["facility"] == {"code": None, "written": "Auth"}
    assert plain["severity"] is None


@pytest.mark.parametrize("flag", ["--settings-dir", "--user-config"])
def test_location_options_reach_the_loader_and_are_undone(tmp_path, monkeypatch, capsys, flag):
    folder = settings_dir(tmp_path, monkeypatch, AUDIT_EVENT)
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(tmp_path / "elsewhere"))
    before = dict(__import__("os").environ)
    value = str(folder) if flag == "--settings-dir" else str(tmp_path / "orvik-syslog.conf")
    if flag == "--user-config":
        monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(folder))
        before = dict(__import__("os").environ)
    status, out, _ = run(capsys, "show", flag, value)
    assert status == 0 and "file-write" in out
    assert dict(__import__("os").environ) == before


def test_show_type_filters_and_unknown_type_fails(tmp_path, monkeypatch, capsys):
    settings_dir(tmp_path, monkeypatch, AUDIT_EVENT, """
        [plain]
        enabled = "1"
        message-type = "login"
    """)
    status, out, _ = run(capsys, "show", "--type", "login", "--json")
    assert status == 0 and list(json.loads(out)["message-types"]) == ["login"]
    status, out, err = run(capsys, "show", "--type", "nothing")
    assert (status, out) == (1, "")
    assert "nothing" in err


# --------------------------------------------------------------------------- check

WARNINGS = [
    ("""
        [bad-names]
        enabled = "1"
        message-type = "login"
        message-group-values = "x"
        message-syslog-facility = "Auth"
        message-syslog-priority = "warn"
    """, ["bad-names: message-syslog-facility: warning: Auth is no syslog facility",
          "bad-names: message-syslog-priority: warning: warn is no syslog severity"]),
    ("""
        [dropped]
        enabled = "1"
        message-type = "audit"
        message-group-values = "x"
        filter-values = { ".auditd.syscall" = ["openat", "opne"], ".auditd.a2" = ["O_WRONLY", "O_BOGUS"] }
    """, ["dropped: filter-values: .auditd.syscall: warning: opne is no known syscall: dropped",
          "dropped: filter-values: .auditd.a2: warning: O_BOGUS are no known open flags: dropped"]),
    ("""
        [no-group]
        enabled = "1"
        message-type = "login"
        message-group-values = []
    """, ["no-group: message-group-values: warning: [] names no group"]),
    ("""
        [all-gone]
        enabled = "1"
        message-type = "audit"
        message-group-values = "x"
        filter-values = { ".auditd.syscall" = "nosuchcall" }
    """, ["all-gone: filter-values: .auditd.syscall: warning: nosuchcall is no known syscall",
          "all-gone: filter-values: .auditd.syscall: warning: the filter is empty after conversion"]),
    ("""
        [flags-kept]
        enabled = "1"
        message-type = "audit"
        message-group-values = "x"
        filter-values = { ".auditd.syscall" = "execve", ".auditd.a2" = "O_WRONLY" }
    """, ["flags-kept: filter-values: .auditd.a2: warning: left as written, not converted"]),
    ("""
        [wrong-case]
        enabled = "1"
        message-type = "Audit"
        message-group-values = "x"
        filter-values = { ".auditd.syscall" = "openat" }
    """, ['wrong-case: message-type: warning: Audit is not "audit": .auditd.syscall stay as written']),
    ("""
        [slow-regex]
        enabled = "1"
        message-type = "syslog"
        message-group-values = "x"
        [slow-regex.filter-regular-expressions]
        MESSAGE = '^(a+)+$'
        PROGRAM = '(?<=x)y'
        HOST = '^(\\w+\\s?)+(?<=x)$'
    """, ["slow-regex: filter-regular-expressions: PROGRAM: warning: matched by re without a step bound: "
          "uses a lookbehind assertion",
          "slow-regex: filter-regular-expressions: HOST: warning: matched by re without a step bound: "
          "uses a lookbehind assertion",
          "slow-regex: filter-regular-expressions: HOST: warning: prone to catastrophic backtracking: "
          "'(\\w+\\s?)+' repeats a body with a repetition of its own"]),
]


@pytest.mark.parametrize(("event", "expected"), WARNINGS, ids=[w[1][0].split(":")[0] for w in WARNINGS])
def test_check_warns_with_file_and_line(tmp_path, monkeypatch, capsys, event, expected):
    folder = settings_dir(tmp_path, monkeypatch, event)
    status, out, err = run(capsys, "check")
    assert (status, err) == (1, "")
    *lines, summary = out.splitlines()
    assert len(lines) == len(expected)
    path = folder / "00-events.toml"
    for line, wanted in zip(lines, expected):
        assert line.startswith(f"{path}:"), line
        place, rest = line[len(str(path)) + 1:].split(": ", 1)
        assert place.isdigit()
        assert rest.startswith(wanted), line
    assert summary == f"1 events: 1 enabled, 0 disabled; {len(expected)} warning{'s' * (len(expected) > 1)}"


def test_check_clean_counts_disabled(tmp_path, monkeypatch, capsys):
    settings_dir(tmp_path, monkeypatch, AUDIT_EVENT, DISABLED_EVENT)
    status, out, err = run(capsys, "check")
    assert (status, out, err) == (0, "2 events: 1 enabled, 1 disabled; 0 warnings\n", "")


def test_check_warns_when_a_local_event_drops_keys_of_the_packaged_one(tmp_path, monkeypatch, capsys):
    # The packaged etc-write, replaced by a table with only the keys that were to change.
    monkeypatch.delenv(SETTINGS_DIR_VARIABLE, raising=False)
    monkeypatch.setenv(USER_FILE_VARIABLE, "")
    local = tmp_path / "local"
    local.mkdir()
    (local / "50-etc.toml").write_text('[etc-write]\nenabled = true\nmessage-type = "audit"\n'
                                       'message-group-values = "etc-write"\nmessage-syslog-priority = "err"\n')
    monkeypatch.setenv("ORVIK_LOCAL_SETTINGS_DIR", str(local))
    status, out, err = run(capsys, "check")
    assert (status, err) == (1, "")
    warning, = (line for line in out.splitlines() if "replaces" in line)
    assert warning.startswith(f'{local}/50-etc.toml:1: warning: event "etc-write" replaces the one at ')
    assert '"message-audit-rules"' in warning and '"filter-values"' in warning
    assert '"message-syslog-priority"' not in warning


def test_check_broken_toml_is_one_line_error(tmp_path, monkeypatch, capsys):
    folder = settings_dir(tmp_path, monkeypatch, AUDIT_EVENT)
    (folder / "01-broken.toml").write_text('[broken\nenabled = "1"\n')
    status, out, err = run(capsys, "check")
    assert (status, out) == (2, "")
    assert err.count("\n") == 1 and err.startswith("orvik-events: error: ")
    assert "01-broken.toml" in err and "Traceback" not in err


def test_check_bad_regex_names_file_line_and_event(tmp_path, monkeypatch, capsys):
    folder = settings_dir(tmp_path, monkeypatch, AUDIT_EVENT, """
        [bad-regex]
        enabled = "1"
        filter-regular-expressions = { "message" = "[unclosed" }
    """)
    status, out, err = run(capsys, "check")
    assert (status, out) == (2, "")
    path = folder / "01-events.toml"
    assert err == (f'orvik-events: error: {path}:4: event "bad-regex": key "filter-regular-expressions": '
                   'field "message": not a regular expression: unterminated character set at position 0 in \'[unclosed\'\n')
    status, _, err = run(capsys, "check", "--traceback")
    assert status == 2 and "Traceback" in err


# --------------------------------------------------------------------------- convertor and rules


@pytest.mark.parametrize(("command", "given", "answer"), [
    ("syscall", "openat", "257"),
    ("syscall", "257", "openat"),
    ("flags", "O_WRONLY|O_CREAT", "41"),
    ("flags", "41", "O_WRONLY|O_CREAT"),
    ("flags", "0x41", "O_WRONLY|O_CREAT"),
])
def test_convertor_both_ways(capsys, command, given, answer):
    assert run(capsys, command, given) == (0, answer + "\n", "")


@pytest.mark.parametrize(("command", "given"), [
    ("syscall", "nosuchcall"), ("syscall", "99999"), ("flags", "O_BOGUS"), ("flags", "O_WRONLY|"),
])
def test_convertor_unknown_input(capsys, command, given):
    status, out, err = run(capsys, command, given)
    assert (status, out) == (1, "")
    assert given in err and err.startswith("orvik-events: unknown")


def test_audit_rules_prints_rules_text(tmp_path, monkeypatch, capsys):
    settings_dir(tmp_path, monkeypatch, AUDIT_EVENT, DISABLED_EVENT)
    from syslog_ng_mod_orvik.audit_rules import audit_rules_text

    expected = audit_rules_text(sys.modules[LOADER].ModOrvikEventsLoader.load_event_settings())
    status, out, err = run(capsys, "audit-rules")
    assert (status, err) == (0, "")
    assert out.rstrip("\n") == expected.rstrip("\n") and "file-write" in out


# --------------------------------------------------------------------------- the console script


def test_console_script_runs(tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "orvik-events"
    assert script.exists()
    result = subprocess.run([str(script), "syscall", "openat"], capture_output=True, text=True)
    assert (result.returncode, result.stdout, result.stderr) == (0, "257\n", "")
    result = subprocess.run([sys.executable, "-m", "syslog_ng_mod_orvik", "flags", "O_BOGUS"],
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (1, "") and "O_BOGUS" in result.stderr
