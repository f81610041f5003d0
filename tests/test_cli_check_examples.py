"""``orvik-events check`` runs every event's examples and counter-examples through the matcher."""

from __future__ import annotations

import importlib.resources
import re
from pathlib import Path

import pytest

from syslog_ng_mod_orvik import cli

FAILED = "<38>Nov 14 22:13:20 web1 sshd[2101]: Failed password for root from 198.51.100.7 port 40022 ssh2"
ACCEPTED = "<38>Nov 14 22:13:30 web1 sshd[2103]: Accepted password for alice from 192.0.2.20 port 50112 ssh2"

# Line numbers matter: the warnings name them.
EVENTS = f"""\
[sshd-failed]
enabled = "1"
message-type = "syslog"
message-group-values = "sshd"
filter-regular-expressions = {{ MESSAGE = '^Failed password' }}
examples = [
    '{FAILED}',
    {{ PROGRAM = "sshd", MESSAGE = "Failed password for bob" }},
]
counter-examples = [
    '{ACCEPTED}',
]

[sshd-any]
enabled = "0"
message-type = "syslog"
message-group-values = "sshd"
exclude-values = {{ MESSAGE = "Accepted" }}
examples = [ {{ PROGRAM = "sshd", MESSAGE = "anything" }} ]
counter-examples = [ {{ PROGRAM = "sshd", MESSAGE = "Accepted" }} ]
"""


def check(tmp_path: Path, capsys: pytest.CaptureFixture[str], text: str) -> tuple[int, list[str]]:
    folder = tmp_path / "event-settings"
    folder.mkdir(exist_ok=True)
    (folder / "10-events.toml").write_text(text)
    user_file = tmp_path / "orvik-syslog.conf"
    user_file.touch()
    status = cli.main(["check", "--settings-dir", str(folder), "--user-config", str(user_file)])
    out = capsys.readouterr().out
    return status, [line.replace(f"{folder}/", "") for line in out.splitlines()]


def test_examples_that_hold_give_no_warning(tmp_path, capsys):
    # The disabled event's example is checked as if it were enabled: it tags its own example.
    status, lines = check(tmp_path, capsys, EVENTS)
    assert (status, lines) == (0, ["2 events: 1 enabled, 1 disabled; 0 warnings"])


# (what replaces what in EVENTS, the warning expected)
@pytest.mark.parametrize(("old", "new", "warning"), [
    # an example its event misses: the failing check named
    ("MESSAGE = \"Failed password for bob\"", "MESSAGE = \"Failed login for bob\"",
     '10-events.toml:6: sshd-failed: examples: warning: entry 2 {"PROGRAM": "sshd", "MESSAGE": "Failed login '
     'for bob"}: not tagged: filter-regular-expressions MESSAGE: /^Failed password/ does not match '
     '"Failed login for bob"'),
    # a counter-example its event tags
    (ACCEPTED, FAILED.replace("root", "carol"),
     '10-events.toml:10: sshd-failed: counter-examples: warning: entry 1 "<38>Nov 14 22:13:20 web1 '
     'sshd[2101]: Failed password for ...": tagged by the event: it passes every check'),
    # an example of another group
    ('PROGRAM = "sshd", MESSAGE = "Failed', 'PROGRAM = "sshd2", MESSAGE = "Failed',
     '10-events.toml:6: sshd-failed: examples: warning: entry 2 {"PROGRAM": "sshd2", "MESSAGE": "Failed '
     'password for bob"}: not tagged: the event is not filed under PROGRAM "sshd2"'),
    # neither a line nor a table
    (f"'{FAILED}'", "42", "10-events.toml:6: sshd-failed: examples: warning: entry 1 42: malformed: is int, "
                          "not a line or a table"),
    ("examples = [ {", "examples = 7\nx = [ {",
     "10-events.toml:19: sshd-any: examples: warning: is int, not a list of lines or tables"),
    # a table value that is no field value
    ('MESSAGE = "Failed password for bob"', 'MESSAGE = ["Failed"]',
     '10-events.toml:6: sshd-failed: examples: warning: entry 2 {"PROGRAM": "sshd", "MESSAGE": ["Failed"]}: '
     "malformed: the field MESSAGE holds list ['Failed'], not text or a number"),
    # a disabled event's example, checked as if enabled: here sshd-failed comes first
    ('MESSAGE = "anything"', 'MESSAGE = "Failed password for x"',
     '10-events.toml:19: sshd-any: examples: warning: entry 1 {"PROGRAM": "sshd", "MESSAGE": "Failed '
     'password for x"}: tagged by sshd-failed first'),
    # a disabled event's counter-example it would tag
    ('"Accepted" } ]', '"Whatever" } ]',
     '10-events.toml:20: sshd-any: counter-examples: warning: entry 1 {"PROGRAM": "sshd", "MESSAGE": '
     '"Whatever"}: tagged by the event: it passes every check'),
])
def test_a_failing_example_is_one_located_warning(tmp_path, capsys, old, new, warning):
    assert old in EVENTS
    status, lines = check(tmp_path, capsys, EVENTS.replace(old, new, 1))
    assert status == 1
    assert lines == [warning, "2 events: 1 enabled, 1 disabled; 1 warning"]


MALFORMED_PRIORITY = {
    # a raw line the daemon refuses
    "refusing": "malformed: malformed priority: b'<38x'",
    # the daemon keeps it whole: a message without a program
    "keeping": 'not tagged: the event is not filed under PROGRAM ""',
}


def test_a_malformed_priority_example_is_read_as_the_daemon_reads_it(tmp_path, capsys, daemon_reading):
    events = EVENTS.replace(f"'{FAILED}'", "'<38x>Nov 14 22:13:20 web1 sshd: Failed password'", 1)
    status, lines = check(tmp_path, capsys, events)
    assert status == 1
    assert lines == ['10-events.toml:6: sshd-failed: examples: warning: entry 1 "<38x>Nov 14 22:13:20 web1 sshd: '
                     f'Failed password": {MALFORMED_PRIORITY[daemon_reading]}',
                     "2 events: 1 enabled, 1 disabled; 1 warning"]


def test_the_packaged_catalogue_checks_clean(capsys):
    packaged = Path(str(importlib.resources.files("syslog_ng_mod_orvik") / "catalogue"))
    status = cli.main(["check", "--settings-dir", str(packaged), "--user-config", ""])
    out = capsys.readouterr().out
    assert status == 0, out
    assert re.fullmatch(r"\d+ events: \d+ enabled, \d+ disabled; 0 warnings\n", out)


def test_a_broken_example_in_the_packaged_catalogue_would_be_caught(tmp_path, capsys):
    # The same check on a copy whose first example is spoiled: the run is not vacuous.
    packaged = Path(str(importlib.resources.files("syslog_ng_mod_orvik") / "catalogue"))
    folder = tmp_path / "copy"
    folder.mkdir()
    for path in packaged.glob("*.toml"):
        text = path.read_text()
        (folder / path.name).write_text(text.replace("success=yes exit=3 a0=ffffff9c a1=7ffd1c2e3a10 a2=941",
                                                     "success=no exit=3 a0=ffffff9c a1=7ffd1c2e3a10 a2=941", 1))
    status = cli.main(["check", "--settings-dir", str(folder), "--user-config", ""])
    out = capsys.readouterr().out
    assert status == 1
    assert re.search(r"10-audit\.toml:\d+: etc-write: examples: warning: entry 1 .*: not tagged: filter-values "
                     r'\.auditd\.success: expected one of "yes", seen "no"', out)
