"""``orvik-events match``: one message through the parser's matcher, as the daemon would tag it."""

from __future__ import annotations

import io
import json
import sys
import textwrap
from pathlib import Path

import pytest

from syslog_ng_mod_orvik import cli
from test_cli import run
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import SETTINGS_DIR_VARIABLE, USER_FILE_VARIABLE

EVENTS = """
    ["sshd-failed"]
    enabled = "1"
    message-type = "syslog"
    message-group-values = "sshd"
    message-syslog-facility = "authpriv"
    message-syslog-priority = "warning"
    filter-values = { FACILITY = ["auth", "authpriv"] }
    filter-regular-expressions = { MESSAGE = '^Failed password for \\S+' }

    ["sshd-invalid"]
    enabled = "1"
    message-type = "syslog"
    message-group-values = "sshd"
    message-syslog-priority = "notice"
    exclude-values = { HOST = "bastion" }
    filter-regular-expressions = { MESSAGE = '^Invalid user' }

    ["sudo-any"]
    enabled = "1"
    message-type = "syslog"
    message-group-values = "sudo"
    message-syslog-facility = "local3"

    ["cron-any"]
    enabled = "1"
    message-type = "syslog"
    message-group-values = "CRON"

    ["etc-write"]
    enabled = "1"
    message-type = "audit"
    message-group-values = "etc-write"
    message-syslog-facility = "authpriv"
    message-syslog-priority = "warning"
    filter-values = { ".auditd.syscall" = ["openat"], ".auditd.success" = "yes" }
    filter-regular-expressions = { ".auditd.auid" = '^(?!4294967295$)\\d+$' }
"""

RECORD = ("type=SYSCALL msg=audit(1766565000.101:101): arch=c000003e syscall=257 success=yes exit=3 "
          "a0=ffffff9c a1=7ffd1c2e3a10 a2=941 a3=1b6 items=2 ppid=4200 pid=4242 auid={auid} uid=0 gid=0 "
          'euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="touch" exe="/usr/bin/touch" '
          'subj=unconfined key="etc-write"')
LOGIN = RECORD.format(auid=1000)
# Another event: records of one stamp are joined into one message.
BOOT = RECORD.format(auid=4294967295).replace(":101)", ":102)")
FAILED = "<38>Nov 14 22:13:20 web1 sshd[2101]: Failed password for root from 198.51.100.7 port 40022 ssh2"
INVALID = "<38>Nov 14 22:14:01 web1 sshd[2110]: Invalid user admin from 203.0.113.5 port 41234"


@pytest.fixture(autouse=True)
def settings(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    folder = tmp_path / "event-settings"
    folder.mkdir()
    (folder / "10-events.toml").write_text(textwrap.dedent(EVENTS))
    user = tmp_path / "orvik-syslog.conf"
    user.touch()
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(folder))
    monkeypatch.setenv(USER_FILE_VARIABLE, str(user))
    return folder


def answer(capsys: pytest.CaptureFixture[str], *argv: str) -> tuple[int, dict[str, object]]:
    status, out, err = run(capsys, "match", *argv, "--json")
    assert err == ""
    (line,) = out.splitlines()
    return status, json.loads(line)


# Priority as the daemon sets it: facility*8+severity of the event, the message's own where the
# event names none (user.notice for words that give no priority).
@pytest.mark.parametrize(("argv", "event", "priority"), [
    # facility and severity from the event
    (["syslog", "--line", FAILED], "sshd-failed", 10 * 8 + 4),
    (["syslog", "PROGRAM=sshd", "FACILITY=auth", "MESSAGE=Failed password for root"], "sshd-failed", 84),
    # severity only: the message's facility (auth from <38>; user for words without one)
    (["syslog", "--line", INVALID], "sshd-invalid", 4 * 8 + 5),
    (["syslog", "PROGRAM=sshd", "MESSAGE=Invalid user x"], "sshd-invalid", 1 * 8 + 5),
    (["syslog", "PROGRAM=sshd", "FACILITY_NUM=3", "MESSAGE=Invalid user x"], "sshd-invalid", 3 * 8 + 5),
    # facility only: the message's level (info from <38>; one given by name)
    (["syslog", "--line", "<38>Nov 14 22:14:01 web1 sudo: alice : COMMAND=/bin/true"], "sudo-any", 19 * 8 + 6),
    (["syslog", "PROGRAM=sudo", "LEVEL=err"], "sudo-any", 19 * 8 + 3),
    # neither: the message keeps its own
    (["syslog", "--line", "<78>Nov 14 22:14:01 web1 CRON[77]: (root) CMD (true)"], "cron-any", 78),
    (["syslog", "PROGRAM=CRON"], "cron-any", 13),
    (["syslog", "PROGRAM=CRON", "PRI=30"], "cron-any", 30),
    (["audit", "--line", LOGIN], "etc-write", 84),
])
def test_match_names_the_event_and_the_priority_it_leaves(capsys, argv, event, priority):
    status, shown = answer(capsys, *argv)
    assert status == 0
    assert shown["event"] == event
    assert shown["sets"][".orvik.event"] == event
    assert shown["priority"]["value"] == priority
    assert shown["priority"]["facility"] * 8 + shown["priority"]["severity"] == priority


def test_match_text_shows_event_fields_and_priority(capsys):
    status, out, err = run(capsys, "match", "audit", "--line", LOGIN)
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        'etc-write tags the message (.auditd.key "etc-write")',
        "  sets      .orvik.event=etc-write .orvik.facility=10 .orvik.severity=4",
        "  priority  84 (authpriv.warning)",
    ]


def test_match_explain_names_the_failing_field_expected_and_seen(capsys):
    status, out, err = run(capsys, "match", "audit", "--line", BOOT, "--explain")
    assert (status, err) == (1, "")
    assert out.splitlines() == [
        '.auditd.key "etc-write": 1 candidate event, in order',
        "  1. etc-write  no: filter-regular-expressions .auditd.auid: /^(?!4294967295$)\\d+$/ does not match "
        '"4294967295"',
        'no event tags the message: the one candidate event of .auditd.key "etc-write" does not match',
    ]


def test_match_explain_lists_every_candidate_in_order(capsys):
    argv = ["syslog", "PROGRAM=sshd", "FACILITY=local0", "HOST=bastion", "MESSAGE=Failed password for x"]
    status, out, _ = run(capsys, "match", *argv, "--explain")
    assert status == 1
    assert out.splitlines()[:3] == [
        'PROGRAM "sshd": 2 candidate events, in order',
        '  1. sshd-failed   no: filter-values FACILITY: expected one of "auth", "authpriv", seen "local0"',
        '  2. sshd-invalid  no: exclude-values HOST: "bastion" is excluded (one of "bastion")',
    ]
    _, shown = answer(capsys, *argv, "--explain")
    assert [(v["event"], v["matched"], v["condition"], v["field"], v["expected"], v["seen"])
            for v in shown["explain"]] == [
        ("sshd-failed", False, "filter-values", "FACILITY", ["auth", "authpriv"], "local0"),
        ("sshd-invalid", False, "exclude-values", "HOST", ["bastion"], "bastion"),
    ]


def test_match_explain_says_a_later_match_is_not_reached(capsys):
    status, out, _ = run(capsys, "match", "syslog", "PROGRAM=sshd", "FACILITY=auth",
                         "MESSAGE=Failed password for x", "--explain")
    assert status == 0
    assert out.splitlines()[1:3] == [
        "  1. sshd-failed   matches",
        "  2. sshd-invalid  no: filter-regular-expressions MESSAGE: /^Invalid user/ does not match "
        '"Failed password for x"',
    ]


def test_match_with_no_candidate_names_the_groups_of_the_type(capsys):
    status, out, _ = run(capsys, "match", "syslog", "PROGRAM=postfix", "MESSAGE=x")
    assert status == 1
    assert out == ('no event tags the message: no syslog event is filed under PROGRAM "postfix"; '
                   'the groups of syslog: "sshd", "sudo", "CRON"\n')
    _, shown = answer(capsys, "syslog", "PROGRAM=postfix")
    assert (shown["event"], shown["candidates"], shown["groups"]) == (None, 0, ["sshd", "sudo", "CRON"])


def test_group_field_option_picks_the_group(capsys):
    status, shown = answer(capsys, "syslog", "--group-field", "APP", "APP=CRON", "PROGRAM=sshd")
    assert (status, shown["event"], shown["group-field"], shown["group"]) == (0, "cron-any", "APP", "CRON")


def test_line_dash_answers_each_line_of_standard_input(capsys, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"{LOGIN}\n\n{BOOT}\n"))
    status, out, err = run(capsys, "match", "audit", "--line", "-")
    assert (status, err) == (1, "")
    lines = out.splitlines()
    assert lines[0] == 'line 1: etc-write tags the message (.auditd.key "etc-write")'
    assert lines[-1].startswith('line 3: no event tags the message: the one candidate event of .auditd.key')
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"{LOGIN}\n{BOOT}\n"))
    status, out, _ = run(capsys, "match", "audit", "--line", "-", "--json")
    assert [(a["line"], a["event"]) for a in map(json.loads, out.splitlines())] == [(1, "etc-write"), (2, None)]


def test_line_dash_reports_a_malformed_line_and_goes_on(capsys, monkeypatch, daemon_reading):
    monkeypatch.setattr(sys, "stdin", io.StringIO(f"<9x>Nov 14 22:13:20 h sshd: x\n{FAILED}\n"))
    status, out, err = run(capsys, "match", "syslog", "--line", "-")
    if daemon_reading == "refusing":
        assert status == 2
        assert err.startswith("orvik-events: line 1: malformed priority")
        assert out.startswith("line 2: sshd-failed tags the message")
    else:
        # The daemon keeps the line whole, as a message without a program.
        assert (status, err) == (1, "")
        assert out.startswith("line 1: no event tags the message")
        assert "\nline 2: sshd-failed tags the message" in out


def test_a_malformed_priority_is_bad_input_where_the_daemon_refuses_it(capsys, daemon_reading):
    status, out, err = run(capsys, "match", "syslog", "--line", "<9x>Nov 14 22:13:20 h sshd: x")
    if daemon_reading == "refusing":
        assert (status, out) == (2, "")
        assert err.startswith("orvik-events: error: ") and "malformed priority" in err
    else:
        assert (status, err) == (1, "")
        assert out.startswith("no event tags the message")


@pytest.mark.parametrize(("argv", "message"), [
    (["syslog", "PROGRAM"], "'PROGRAM' is not NAME=VALUE"),
    (["syslog", "=sshd"], "'=sshd' is not NAME=VALUE"),
    (["syslog", "PROGRAM=sshd", "FACILITY=nowhere"], "FACILITY=nowhere is no syslog facility name"),
    (["syslog", "PROGRAM=sshd", "LEVEL_NUM=high"], "LEVEL_NUM=high is not a number"),
    (["syslog", "PROGRAM=sshd", "LEVEL_NUM=8"], "LEVEL_NUM=8 is out of range (0 to 7)"),
    (["syslog", "PROGRAM=sshd", "PRI=1024"], "PRI=1024 is out of range (0 to 1023)"),
    (["syslog", "PROGRAM=sshd", "--line", FAILED], "not both"),
    (["syslog"], "no message"),
    # No stamp, no record: the package's configuration drops the line.
    (["audit", "--line", "type=SYSCALL msg=audit(1766565000.101): key=x"], "not an auditd record"),
])
def test_bad_input_exits_2_naming_it(capsys, argv, message):
    status, out, err = run(capsys, "match", *argv)
    assert (status, out) == (2, "")
    assert err.startswith("orvik-events: error: ") and message in err


def test_unknown_option_exits_2(capsys):
    with pytest.raises(SystemExit) as raised:
        cli.main(["match", "syslog", "PROGRAM=sshd", "--no-such-option"])
    assert raised.value.code == 2


def test_a_value_may_hold_equals_signs_and_be_empty(capsys):
    status, shown = answer(capsys, "syslog", "PROGRAM=sshd", "FACILITY=auth", "MESSAGE=Failed password for a=b",
                           "HOST=")
    assert (status, shown["event"]) == (0, "sshd-failed")


def test_an_unknown_message_type_is_said(capsys):
    status, out, err = run(capsys, "match", "kernel", "PROGRAM=kernel")
    assert status == 1
    assert "no enabled event has message type kernel" in err and "syslog" in err


def test_match_searches_with_the_daemons_step_bound(capsys, settings):
    # re would backtrack for hours on this, and it has too many states for the engine to remember
    # on a 20 kB line; the parser's bounded search gives up, and says so.
    (settings / "20-slow.toml").write_text(textwrap.dedent("""\
        [slow]
        enabled = "1"
        message-type = "syslog"
        message-group-values = "app"
        filter-regular-expressions = { MESSAGE = '^(a+)+(?:bc|cb){300}$' }
        """))
    argv = ["syslog", "PROGRAM=app", "MESSAGE=" + "a" * 20_000 + "b", "--explain"]
    status, out, err = run(capsys, "match", *argv)
    assert status == 1
    assert out.splitlines()[1] == ("  1. slow  no: filter-regular-expressions MESSAGE: /^(a+)+(?:bc|cb){300}$/ gave no answer within "
                                   f'the step limit on "{"a" * 57}..."')
    assert "no answer within" in err  # the daemon's own log line, once
    _, out, _ = run(capsys, "match", *argv, "--json")
    assert json.loads(out)["explain"][0]["step-limit-hit"] is True


# --------------------------------------------------------------------------- audit events of several records

ENRICHED = '\x1dARCH=x86_64 SYSCALL=openat AUID="alice" UID="root" GID="root"'


def companions(serial: int) -> list[str]:
    stamp = f"msg=audit(1766565000.101:{serial}):"
    return [f'type=CWD {stamp} cwd="/root"', f'type=PATH {stamp} item=0 name="/etc/x" nametype=CREATE',
            f"type=PROCTITLE {stamp} proctitle=746F756368002F6574632F78"]


@pytest.mark.parametrize("enriched", ["", ENRICHED])
def test_the_records_of_one_event_given_as_lines_are_one_message(capsys, enriched):
    lines = [LOGIN + enriched, *companions(101)]
    argv = [word for line in lines for word in ("--line", line)]
    status, out, err = run(capsys, "match", "audit", *argv)
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == 'etc-write tags the message (.auditd.key "etc-write")'
    status, shown = answer(capsys, "audit", *argv)
    assert (status, shown["event"]) == (0, "etc-write") and "line" not in shown


def test_records_of_several_events_are_joined_each_with_its_own(capsys, monkeypatch):
    # Two events interleaved, a record that comes alone between them, and an event whose last
    # record never comes: it ends with the input.
    first, second = companions(101), companions(102)
    lone = "type=USER_CMD msg=audit(1766565000.101:103): pid=3 uid=1000 auid=1000 msg='cmd=6C73 res=success'"
    lines = [LOGIN, BOOT, first[0], lone, second[0], second[1], second[2], first[1], "",
             RECORD.format(auid=1000).replace(":101)", ":104)")]
    monkeypatch.setattr(sys, "stdin", io.StringIO("".join(line + "\n" for line in lines)))
    status, out, err = run(capsys, "match", "audit", "--line", "-", "--json")
    assert (status, err) == (1, "")
    shown = [json.loads(line) for line in out.splitlines()]
    assert [(a["line"], a.get("lines"), a["event"]) for a in shown] == [
        (4, None, None), (2, [2, 5, 6, 7], None), (1, [1, 3, 8], "etc-write"), (10, None, "etc-write")]
    monkeypatch.setattr(sys, "stdin", io.StringIO("".join(line + "\n" for line in lines)))
    status, out, _ = run(capsys, "match", "audit", "--line", "-")
    assert [line.split(": ", 1)[0] for line in out.splitlines() if line.startswith("line")] == [
        "line 4", "lines 2, 5, 6, 7", "lines 1, 3, 8", "line 10"]


def test_standard_input_is_given_alone(capsys):
    status, out, err = run(capsys, "match", "audit", "--line", "-", "--line", LOGIN)
    assert (status, out) == (2, "")
    assert "--line - reads the lines from standard input: give it alone" in err


def test_several_syslog_lines_are_a_message_each(capsys):
    status, out, err = run(capsys, "match", "syslog", "--line", FAILED, "--line", INVALID, "--json")
    assert (status, err) == (0, "")
    assert [(a["line"], a["event"]) for a in map(json.loads, out.splitlines())] == [(1, "sshd-failed"),
                                                                                      (2, "sshd-invalid")]
