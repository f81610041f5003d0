"""``orvik-events scan`` and the reading of log files it rests on: kinds of line, what a line does
not keep, the summary, the tagged lines and the exit status."""

from __future__ import annotations

import datetime
import gzip
import io
import json
import os
import re
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import SETTINGS_DIR_VARIABLE, USER_FILE_VARIABLE
from syslog_ng_mod_orvik.log_files import Lines, Reader, file_name_facilities, read_line
from syslog_ng_mod_orvik.message_lines import Reading, audit_fields, syslog_fields
from test_cli import run

EVENTS = """
    ["sshd-failed"]
    enabled = "1"
    message-type = "syslog"
    message-group-values = "sshd"
    message-syslog-facility = "authpriv"
    message-syslog-priority = "warning"
    filter-values = { FACILITY = ["auth", "authpriv"] }
    filter-regular-expressions = { MESSAGE = '^Failed password for \\S+' }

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
    filter-values = { ".auditd.syscall" = ["openat"] }
"""

RECORD = ("type=SYSCALL msg=audit(1766565000.101:{n}): arch=c000003e syscall={nr} success=yes exit=3 a0=ffffff9c "
          'items=2 ppid=4200 pid=4242 auid=1000 uid=0 comm="touch" exe="/usr/bin/touch" key="etc-write"')
ENRICHED = '\x1dARCH=x86_64 SYSCALL=openat AUID="alice" UID="root"'
CWD = 'type=CWD msg=audit(1766565000.101:{n}): cwd="/root"'
FAILED = "Nov 14 22:13:20 web1 sshd[2101]: Failed password for root from 198.51.100.7 port 40022 ssh2"
ACCEPTED = "Nov 14 22:13:30 web1 sshd[2103]: Accepted password for alice from 192.0.2.20 port 50112 ssh2"
CRON = "Nov 14 22:17:01 web1 CRON[3001]: (root) CMD (run-parts /etc/cron.hourly)"
JOURNAL = {"__CURSOR": "s=1", "__REALTIME_TIMESTAMP": "1766565000101000", "PRIORITY": "6", "SYSLOG_FACILITY": "4",
           "SYSLOG_IDENTIFIER": "sshd", "_COMM": "sshd-session", "_PID": "2101", "_HOSTNAME": "web1",
           "MESSAGE": "Failed password for root from 198.51.100.7 port 40022 ssh2"}


@pytest.fixture(autouse=True)
def settings(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    folder = tmp_path / "event-settings"
    folder.mkdir()
    (folder / "10-events.toml").write_text(textwrap.dedent(EVENTS))
    user = tmp_path / "orvik-syslog.conf"
    user.touch()
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(folder))
    monkeypatch.setenv(USER_FILE_VARIABLE, str(user))
    monkeypatch.chdir(tmp_path)
    return folder


def write(path: Path, *lines: str) -> Path:
    data = "".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape")
    path.write_bytes(gzip.compress(data) if path.name.endswith(".gz") else data)
    return path


# --------------------------------------------------------------------------- kinds of line


@pytest.mark.parametrize(("line", "kind", "kept", "fields"), [
    (RECORD.format(n=1, nr=257), "audit", True, {b".auditd.key": b"etc-write", b"FACILITY": b"user"}),
    # ENRICHED: the names after U+001D are not read into fields, the message keeps them
    (RECORD.format(n=1, nr=257) + ENRICHED, "audit", True,
     {b".auditd.key": b"etc-write", b"MESSAGE": (RECORD.format(n=1, nr=257) + ENRICHED).encode()}),
    ("node=web1 " + CWD.format(n=2), "audit", True, {b".auditd.cwd": b"/root", b".auditd.node": b"web1"}),
    ("type=EOE msg=audit(1766565000.101:1):", "audit", True, {b".auditd.type": b"EOE"}),
    ("<38>" + FAILED, "syslog", True, {b"PROGRAM": b"sshd", b"FACILITY": b"auth", b"LEVEL": b"info"}),
    (FAILED, "file", False, {b"PROGRAM": b"sshd", b"PID": b"2101", b"HOST": b"web1"}),
    ("2026-11-14T22:13:20.123+01:00 web1 CRON[1]: x", "file", False, {b"PROGRAM": b"CRON", b"MESSAGE": b"x"}),
    (json.dumps(JOURNAL), "journal", True,
     {b"PROGRAM": b"sshd", b"PID": b"2101", b"HOST": b"web1", b"FACILITY": b"auth", b"LEVEL": b"info",
      b".journald._COMM": b"sshd-session", b"MESSAGE": JOURNAL["MESSAGE"].encode()}),
    # _COMM where SYSLOG_IDENTIFIER is missing; a value that is not text comes as its bytes; the
    # source's own local0 where the entry gives no facility
    (json.dumps({"MESSAGE": [104, 105], "_COMM": "cron", "PRIORITY": "3"}), "journal", True,
     {b"PROGRAM": b"cron", b"MESSAGE": b"hi", b"LEVEL": b"err", b"FACILITY": b"local0"}),
])
def test_each_kind_of_line_gives_the_daemons_fields(line, kind, kept, fields):
    message = read_line(line.encode(), 1, local_host=b"here")
    assert message is not None and message.kind == kind
    assert {k: message.fields.get(k) for k in fields} == fields
    assert message.facility_known == kept


@pytest.mark.parametrize("reading", [Reading(transport_fields=t, keeps_bad_priority=k) for t in (False, True)
                                     for k in (False, True)])
def test_the_reader_gives_message_lines_fields_under_each_reading(reading):
    audit = "type=SYSCALL msg=audit(1.1:1): comm=\"x\" key=\"k\""
    syslog = ["<38>Nov 14 22:13:20 web1 sshd[2101]: Failed password", "Nov 14 22:13:20 web1 cron[1]: y"]
    # A malformed <PRI> is no syslog line to scan, whatever the daemon makes of it.
    data = "".join(line + "\n" for line in [audit, "<abc>x", *syslog]).encode()
    reader = Reader(io.BytesIO(data), local_host=b"h", reading=reading)
    expected = [audit_fields(audit, local_host=b"h", reading=reading)]
    expected += [syslog_fields(line, local_host=b"h", reading=reading) for line in syslog]
    assert [m.fields for m in reader] == expected
    assert (reader.unknown, reader.first_unknown) == (1, 2)
    assert [read_line(line.encode(), 1, local_host=b"h", reading=reading).fields for line in [audit, *syslog]] == expected


MIXED = [RECORD.format(n=1, nr=257), "<38>" + FAILED, "<38>" + ACCEPTED, FAILED, "", "  ", CRON, "<abc>x",
         "<13>" + CRON, json.dumps(JOURNAL), "x" * 300, "<3>[ 1.0] kernel line", ACCEPTED, "<99999>x"]


@pytest.mark.parametrize("block_bytes", [7, 64, 1 << 18])
@pytest.mark.parametrize("kind", [None, "syslog", "file"])
def test_the_reader_in_blocks_reads_each_line_as_read_line(monkeypatch, block_bytes, kind):
    monkeypatch.setattr("syslog_ng_mod_orvik.log_files.BLOCK_BYTES", block_bytes)
    lines = MIXED * 3
    # Line ends as files have them, and a last line without one.
    data = b"".join(line.encode() + (b"\r\n" if n % 4 == 1 else b"\n") for n, line in enumerate(lines))[:-1]
    reading = Reading(transport_fields=True, keeps_bad_priority=False)
    expected = [read_line(line.encode(), n, kind, b"h", reading) for n, line in enumerate(lines, 1)]
    reader = Reader(io.BytesIO(data), kind, local_host=b"h", reading=reading)
    got = list(reader)
    assert [(m.kind, m.number, m.fields, m.facility_known, m.stamp) for m in got] == \
        [(m.kind, m.number, m.fields, m.facility_known, m.stamp) for m in expected if m is not None]
    unknown = [n for n, (line, m) in enumerate(zip(lines, expected), 1) if m is None and line.strip()]
    assert (reader.unknown, reader.first_unknown, reader.lines) == (len(unknown), unknown[0], len(got) + len(unknown))


def test_with_groups_the_reader_gives_other_programs_lines_by_their_program_alone():
    data = "".join(line + "\n" for line in MIXED).encode()
    items = list(Reader(io.BytesIO(data), local_host=b"h").blocks(frozenset({b"sshd"})))
    read = [x for item in items if isinstance(item, Lines) for x in item.read]
    assert [x if isinstance(x, bytes) else x[b"PROGRAM"] for x in read] == \
        [b"sshd", b"sshd", b"sshd", b"CRON", b"CRON", b"kernel", b"sshd"]
    assert [x[b"PID"] for x in read if isinstance(x, dict)] == [b"2101", b"2103", b"2101", b"2103"]


@pytest.mark.parametrize("line", ["hello world", "{not json", '["MESSAGE"]', "<13 >Nov 14 22:13:20 web1 p: m",
                                  "14 Nov 22:13:20 web1 p: m", "\x00\x01\x02"])
def test_a_line_of_no_known_kind_is_not_guessed(line):
    assert read_line(line.encode(), 1) is None


@pytest.mark.parametrize(("name", "facilities"), [
    ("/var/log/auth.log", ("auth", "authpriv")), ("auth.log.1", ("auth", "authpriv")),
    ("auth.log.4.gz", ("auth", "authpriv")), ("kern.log", ("kern",)), ("mail.log", ("mail",)),
    ("cron.log", ("cron",)), ("daemon.log", ("daemon",)), ("user.log", ("user",)), ("old-auth", None),
])
def test_the_file_name_says_what_debian_writes_there(name, facilities):
    assert file_name_facilities(name) == facilities


def test_syslog_leaves_the_facility_open_but_rules_out_auth_and_mail():
    facilities = file_name_facilities("/var/log/syslog.2.gz")
    assert facilities is not None and "kern" in facilities and "user" in facilities
    assert not {"auth", "authpriv", "mail"} & set(facilities)


# --------------------------------------------------------------------------- the command


def test_summary_counts_events_files_times_and_what_no_event_tagged(capsys, tmp_path):
    write(tmp_path / "audit.log", RECORD.format(n=1, nr=257) + ENRICHED, CWD.format(n=1), RECORD.format(n=2, nr=2),
          RECORD.format(n=3, nr=257))
    write(tmp_path / "auth.log", FAILED, ACCEPTED, "a line of no known kind")
    write(tmp_path / "auth.log.2.gz", FAILED.replace("22:13:20", "21:00:00"))
    status, out, err = run(capsys, "scan", "audit.log", "auth.log", "auth.log.2.gz")
    assert status == 0
    lines = out.splitlines()
    # The CWD record is the first SYSCALL's: one event, one message.
    assert lines[:3] == ["8 lines, 6 messages (audit 3, file 3), 1 lines of no known kind",
                         "  auth.log: 1 lines of no known kind", "tagged: 4 messages by 2 events"]
    # The records' own time, ISO 8601 in the local zone; the file lines' as they write it.
    assert re.fullmatch(r"  etc-write  +2  (2025-12-2\dT\d\d:\d0:00[+-]\d\d:\d\d) \.\. \1  in audit\.log", lines[3])
    assert lines[4] == "  sshd-failed          2  Nov 14 22:13:20 .. Nov 14 21:00:00  in auth.log, auth.log.2.gz"
    assert lines[5:] == ["not tagged: 2 messages", "          1  audit record type SYSCALL", "          1  program sshd"]
    # Said once for the event, though two files did not keep the facility.
    assert err.count("sshd-failed reads (FACILITY)") == 1
    assert "taken as auth or authpriv, as Debian's syslog-ng.conf writes to auth.log" in err


@pytest.fixture
def berlin(monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Berlin")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_tagged_lines_are_the_events_logs(capsys, tmp_path, berlin):
    write(tmp_path / "auth.log", FAILED, ACCEPTED)
    write(tmp_path / "cron.log", CRON)
    # Last written in January: November's lines are of the year before.
    written = datetime.datetime(2027, 1, 5, 12, 0).timestamp()
    os.utime(tmp_path / "auth.log", (written, written))
    os.utime(tmp_path / "cron.log", (written, written))
    status, out, _ = run(capsys, "scan", "--tagged", "auth.log", "cron.log")
    assert status == 0
    # $ISODATE $HOST event $FACILITY.$LEVEL $MSGHDR$MESSAGE; cron-any sets neither facility nor
    # level; cron.log says the facility, no file says the level.
    assert out.splitlines() == [
        "2026-11-14T22:13:20+01:00 web1 sshd-failed authpriv.warning sshd[2101]: Failed password for root from "
        "198.51.100.7 port 40022 ssh2",
        "2026-11-14T22:17:01+01:00 web1 cron-any ?.? CRON[3001]: (root) CMD (run-parts /etc/cron.hourly)",
    ]


@pytest.mark.parametrize(("stamp", "written", "isodate"), [
    ("Nov 14 22:13:20", (2026, 11, 20), "2026-11-14T22:13:20+01:00"),
    ("Dec 31 23:59:59", (2027, 1, 1), "2026-12-31T23:59:59+01:00"),
    # Summer time where the date has it; a day's grace for a clock ahead.
    ("Jul  4 08:00:00", (2026, 7, 3, 12), "2026-07-04T08:00:00+02:00"),
    ("Jul  6 08:00:00", (2026, 7, 3, 12), "2025-07-06T08:00:00+02:00"),
    ("2026-11-14T22:13:20.123456Z", (2030, 1, 1), "2026-11-14T22:13:20+00:00"),
    ("2026-11-14T22:13:20-05:00", (2030, 1, 1), "2026-11-14T22:13:20-05:00"),
    ("Feb 30 10:00:00", (2026, 3, 1), "Feb 30 10:00:00"),
])
def test_a_lines_own_stamp_as_isodate(berlin, stamp, written, isodate):
    from syslog_ng_mod_orvik.cli.commands.scan import _isodate

    assert _isodate(stamp, datetime.datetime(*written)) == isodate


def test_a_facility_the_file_name_does_not_tell_leaves_the_message_undecided(capsys, tmp_path):
    write(tmp_path / "old-auth", FAILED)
    status, out, err = run(capsys, "scan", "--json", "old-auth")
    assert status == 1
    summary = json.loads(out)
    assert summary["tagged"] == {}
    assert summary["undecided"]["sshd-failed"]["would-tag-as"] == ["auth", "authpriv"]
    assert "taken as each facility, in turn: the file name does not tell (--facility NAME says which)" in err
    status, out, _ = run(capsys, "scan", "--json", "--facility", "auth", "old-auth")
    assert status == 0 and json.loads(out)["tagged"]["sshd-failed"]["messages"] == 1
    status, out, _ = run(capsys, "scan", "--json", "--facility", "user", "old-auth")
    assert status == 1 and json.loads(out)["untagged"] == {"program sshd": 1}


def test_journal_entries_keep_their_priority(capsys, tmp_path):
    write(tmp_path / "journal.json", json.dumps(JOURNAL), json.dumps({**JOURNAL, "SYSLOG_FACILITY": "16"}))
    status, out, err = run(capsys, "scan", "--tagged", "--json", "journal.json")
    assert (status, err) == (0, "")
    (shown,) = [json.loads(line) for line in out.splitlines()]
    assert (shown["event"], shown["facility"], shown["level"], shown["line"]) == ("sshd-failed", "authpriv", "warning", 1)
    assert shown["message"] == "sshd[2101]: " + JOURNAL["MESSAGE"]


@pytest.mark.parametrize("terminal", [True, False])
def test_a_progress_line_shows_on_a_terminal_only(capsys, tmp_path, monkeypatch, terminal):
    from syslog_ng_mod_orvik.cli.commands import scan

    monkeypatch.setattr("syslog_ng_mod_orvik.log_files.BLOCK_BYTES", 256)
    monkeypatch.setattr(scan, "PROGRESS_AFTER", 0.0)
    monkeypatch.setattr(scan, "PROGRESS_EVERY", 0.0)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: terminal)
    write(tmp_path / "auth.log", *[FAILED, ACCEPTED, CRON] * 200)
    status, out, err = run(capsys, "scan", "auth.log")
    assert status == 0 and out.startswith("600 lines, 600 messages (file 600)")
    shown = re.findall(r"\rorvik-events: auth\.log: ([0-9,]+) lines, [0-9,]+ lines/s, ([0-9]+)%, [0-9]+:[0-9]{2} left"
                       r"\x1b\[K", err)
    if not terminal:
        assert shown == [] and "\r" not in err
        return
    # Lines read so far and the share of the file, rising; the line is wiped at the end.
    counts = [int(count.replace(",", "")) for count, _ in shown]
    assert len(counts) > 3 and counts == sorted(counts) and counts[-1] <= 600
    assert all(0 < int(share) <= 100 for _, share in shown)
    assert err.endswith("\r\x1b[K")


def test_journal_values_journalctl_left_out_are_said_once_for_the_input(capsys, tmp_path):
    big = {**JOURNAL, "MESSAGE": None, "__CURSOR": "s=2"}
    write(tmp_path / "journal.json", json.dumps(big), json.dumps(JOURNAL), json.dumps(big))
    status, out, err = run(capsys, "scan", "--json", "journal.json")
    assert status == 0 and json.loads(out)["tagged"]["sshd-failed"]["messages"] == 1
    assert err.count("journalctl left values") == 1
    assert "(null: MESSAGE in 2)" in err and "journalctl --all -o json" in err


@pytest.mark.parametrize(("files", "status", "error"), [
    ({"cron.log": ACCEPTED}, 1, None),
    ({"bin": "\x00\x7fELF\x02\x01\x01"}, 2, "bin: no line is a log line this command reads"),
    ({"bad.gz": None}, 2, "bad.gz: cannot be read"),
    ({}, 2, "missing: No such file or directory"),
])
def test_exit_status_and_bad_input(capsys, tmp_path, files, status, error):
    names = list(files) or ["missing"]
    for name, text in files.items():
        if text is None:
            (tmp_path / name).write_bytes(gzip.compress(FAILED.encode() * 400)[:200])
        else:
            write(tmp_path / name, text)
    got, _, err = run(capsys, "scan", *names)
    assert got == status
    assert (error is None and "error" not in err) or (error is not None and f"error: {error}" in err)


def test_standard_input_and_a_forced_kind(tmp_path):
    lines = "\n".join([RECORD.format(n=1, nr=257), "<38>" + FAILED, ""]).encode()
    command = [sys.executable, "-m", "syslog_ng_mod_orvik", "scan", "--json"]
    result = subprocess.run(command, input=lines, capture_output=True, timeout=60)
    assert result.returncode == 0
    summary = json.loads(result.stdout)
    assert summary["messages"] == {"audit": 1, "syslog": 1}
    assert set(summary["tagged"]) == {"etc-write", "sshd-failed"}
    assert summary["tagged"]["sshd-failed"]["first"] == "Nov 14 22:13:20"
    result = subprocess.run(command + ["--kind", "audit", "-"], input=lines, capture_output=True, timeout=60)
    summary = json.loads(result.stdout)
    assert summary["messages"] == {"audit": 1} and summary["unknown-lines"] == {"standard input": 1}


def test_an_unknown_kind_is_an_error(capsys):
    status, _, err = run(capsys, "scan", "--kind", "auditd", "-")
    assert status == 2
    assert err == "orvik-events: error: --kind auditd: not one of auto, audit, syslog, file, journal\n"


def test_scan_joins_the_records_of_an_event_and_events_read_their_fields(capsys, tmp_path, settings):
    # Events that read what only the other records tell: a path, the command line.
    (settings / "20-joined.toml").write_text(textwrap.dedent("""\
        ["etc-create-not-x"]
        enabled = "1"
        message-type = "audit"
        message-group-values = "etc-write"
        exclude-values = { ".auditd.path.1.name" = "/etc/x" }
        filter-values = { ".auditd.path.1.nametype" = "CREATE" }

        ["touch-etc"]
        enabled = "1"
        message-type = "audit"
        message-group-values = "etc-write"
        filter-regular-expressions = { ".auditd.proctitle" = '^touch /etc/' }
        """))
    (settings / "10-events.toml").write_text("")

    def event(n: int, name: str, command: str, enriched: str = "") -> list[str]:
        stamp = f"msg=audit(1766565000.101:{n}):"
        return [RECORD.format(n=n, nr=257) + enriched, f'type=CWD {stamp} cwd="/root"',
                f'type=PATH {stamp} item=0 name="/etc/" nametype=PARENT',
                f'type=PATH {stamp} item=1 name="{name}" nametype=CREATE',
                f"type=PROCTITLE {stamp} proctitle={command.encode().hex().upper().replace('20', '00')}"]

    first, second, third = event(1, "/etc/x", "touch /etc/x"), event(2, "/etc/y", "vi /etc/y", ENRICHED), \
        event(3, "/etc/z", "touch /etc/z")
    # Interleaved, as several CPUs write them.
    lines = [first[0], second[0], first[1], second[1], second[2], first[2], third[0], first[3], first[4],
             second[3], *third[1:], second[4]]
    write(tmp_path / "audit.log", *lines)
    status, out, err = run(capsys, "scan", "--tagged", "--json", "audit.log")
    assert (status, err) == (0, "")
    shown = [json.loads(line) for line in out.splitlines()]
    assert [(m["event"], m["lines"]) for m in shown] == [
        ("touch-etc", [1, 3, 6, 8, 9]), ("etc-create-not-x", [7, 11, 12, 13, 14]), ("etc-create-not-x", [2, 4, 5, 10, 15])]
    # The message is the SYSCALL record's line, its ENRICHED names and all.
    assert shown[2]["message"] == RECORD.format(n=2, nr=257) + ENRICHED
    status, out, _ = run(capsys, "scan", "--json", "audit.log")
    assert json.loads(out)["messages"] == {"audit": 3}


TOUCH_HEX = b"touch\0/etc/x".hex().upper()


def test_tagged_audit_events_are_the_events_logs_lines(capsys, tmp_path, berlin):
    from syslog_ng_mod_orvik.message_lines import local_host_name

    def event(n: int, enriched: str = "") -> list[str]:
        stamp = f"msg=audit(1766565000.101:{n}):"
        return [RECORD.format(n=n, nr=257) + enriched, CWD.format(n=n),
                f'type=PATH {stamp} item=0 name="/etc/x" nametype=CREATE',
                f"type=PROCTITLE {stamp} proctitle={TOUCH_HEX}"]

    write(tmp_path / "audit.log", *event(1), *event(2, ENRICHED))
    status, out, _ = run(capsys, "scan", "--tagged", "audit.log")
    assert status == 0
    # The record's own time in the local zone; the names ENRICHED resolved beside the numbers.
    head = f"2025-12-24T09:30:00+01:00 {local_host_name().decode()} etc-write authpriv.warning SYSCALL audit(1766565000.101:"
    tail = ' exe="/usr/bin/touch" cwd="/root" path="/etc/x"(CREATE) command="touch /etc/x" key="etc-write"'
    assert out.splitlines() == [head + "1) syscall=257 success=yes exit=3 uid=0 auid=1000" + tail,
                                head + "2) syscall=openat success=yes exit=3 uid=0(root) auid=1000(alice)" + tail]
    status, out, _ = run(capsys, "scan", "--tagged", "--json", "audit.log")
    raw, enriched = (json.loads(line) for line in out.splitlines())
    # The events log's keys, empty ones left out, beside scan's own.
    assert {key: raw[key] for key in ("type", "serial", "syscall", "cwd", "command", "proctitle", "paths")} == {
        "type": "SYSCALL", "serial": "1", "syscall": "257", "cwd": "/root", "command": "touch /etc/x",
        "proctitle": "touch /etc/x", "paths": {"0": {"name": "/etc/x", "nametype": "CREATE"}}}
    assert "syscall_name" not in raw and "sockaddr" not in raw and "tty" not in raw
    assert (enriched["syscall_name"], enriched["uid_name"], enriched["auid_name"], enriched["arch_name"]) == (
        "openat", "root", "alice", "x86_64")
    assert (raw["input"], raw["line"], raw["lines"], raw["kind"], raw["time"]) == (
        "audit.log", 1, [1, 2, 3, 4], "audit", "2025-12-24T09:30:00+01:00")
    assert enriched["message"] == RECORD.format(n=2, nr=257) + ENRICHED
