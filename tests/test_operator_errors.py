"""What an operator sees for each mistake: the orvik-events command's messages and warnings, and
the parser's init log lines (the daemon's own log is in test_e2e_syslog_ng.py)."""

from __future__ import annotations

import json
import os
import random
import re
import stat
import sys
import threading
import unicodedata
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from syslog_ng_mod_orvik import cli
from syslog_ng_mod_orvik import parser as parser_module
from syslog_ng_mod_orvik.cli.commands.flags import flag_words
from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import EventSettingsError, ModOrvikEventsLoader

LOADER = sys.modules[ModOrvikEventsLoader.__module__]

GOOD = """\
[sshd-fail]
enabled = true
message-type = "syslog"
message-group-values = "sshd"
message-audit-rules = "-w /etc/ssh -p wa -k sshd"
"""


@pytest.fixture
def folder(tmp_path: Path, no_machine_places: None) -> Path:
    """A settings directory holding one good file; no variable names any place."""
    settings = tmp_path / "settings"
    settings.mkdir()
    (settings / "10-good.toml").write_text(GOOD)
    return settings


def check(capsys: pytest.CaptureFixture[str], folder: Path, user: Path | str = "", *more: str) -> tuple[int, str, str]:
    status = cli.main(["check", "--settings-dir", str(folder), "--user-config", str(user), *more])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


# --------------------------------------------------------------------------- refused with a place

# name -> (settings file text or None, user file text or None, words the one-line error names)
REFUSED: dict[str, tuple[str | bytes | None, str | None, list[str]]] = {
    "bad regular expression": (
        '[bad-regex]\nenabled = true\n\n[bad-regex.filter-regular-expressions]\nMESSAGE = "^Failed (pass"\n', None,
        ["20-new.toml:5:", 'event "bad-regex"', 'key "filter-regular-expressions"', 'field "MESSAGE"',
         "not a regular expression", "missing ), unterminated subpattern at position 8", "'^Failed (pass'"]),
    "regular expression too large for the bounded matcher": (
        '[big-regex]\nenabled = true\n\n[big-regex.filter-regular-expressions]\nMESSAGE = "(?:ab){60000}"\n', None,
        ["20-new.toml:5:", 'event "big-regex"', 'key "filter-regular-expressions"', 'field "MESSAGE"',
         "too large for the bounded matcher: more than 100000 instructions", "'(?:ab){60000}'"]),
    "TOML header without its bracket": (
        '[first]\nenabled = true\n\n[broken\nenabled = true\n', None,
        ["20-new.toml:4:", "the table header '[broken' has no closing \"]\""]),
    "TOML date as a string key": (
        '[dated]\nenabled = true\nmessage-type = 2024-01-01\n', None,
        ["20-new.toml:3:", 'key "message-type"', "TOML date or time is not a value here", 'quotes',
         '"2024-01-01"']),
    "TOML date as a filter value": (
        '[dated]\nenabled = true\n[dated.filter-values]\nDATE = [2024-01-01T10:00:00]\n', None,
        ["20-new.toml:4:", 'key "filter-values"', 'field "DATE"', "TOML date or time", '"2024-01-01T10:00:00"']),
    "newline in an event name": (
        '["bad\\nname"]\nenabled = true\n', None,
        ["20-new.toml:1:", 'event "bad\\nname"', "control character U+000A"]),
    "newline in an audit rule": (
        '[rules]\nenabled = true\nmessage-audit-rules = ["-w /etc -k x\\n-D", "-e 0"]\n', None,
        ["20-new.toml:3:", 'event "rules"', 'key "message-audit-rules"', "control character U+000A"]),
    "escape in a multi-line audit rule": (
        '[rules]\nenabled = true\nmessage-audit-rules = """-w /etc -k x\\u001b[2J"""\n', None,
        ["20-new.toml:3:", 'key "message-audit-rules"', "control character U+001B"]),
    "table headers 5,000 deep": (
        "[deep." + ".".join(["x"] * 5000) + "]\nv = 1\n", None,
        ["20-new.toml:1:", 'event "deep"', "nested deeper than 32 levels"]),
    "arrays 5,000 deep": (
        "[deep]\nenabled = true\nv = " + "[" * 5000 + "]" * 5000 + "\n", None,
        ["20-new.toml:3:", 'event "deep"', "nested deeper than 32 levels"]),
    "arrays 40 deep": (
        "[deep]\nenabled = true\nexamples = " + "[" * 40 + "]" * 40 + "\n", None,
        ["20-new.toml:3:", 'event "deep"', 'key "examples"', "nested deeper than 32 levels"]),
    "INI section header without its bracket": (
        None, "[sshd-fail\nenabled = no\n",
        ["user.conf:1:", "the section header '[sshd-fail' has no closing \"]\""]),
    "INI section header without its bracket after a section": (
        None, "[sshd-fail]\nenabled = no\n[other\n",
        ["user.conf:3:", "the section header '[other' has no closing \"]\""]),
    "INI audit rule with a carriage return": (
        None, "[sshd-fail]\nmessage-audit-rules = -w /etc -k x\r-D\n",
        ["user.conf:2:", 'event "sshd-fail"', 'key "message-audit-rules"', "control character U+000D"]),
    "INI section differing by Unicode normalisation": (
        '["caf\u00e9"]\nenabled = true\n', "[" + unicodedata.normalize("NFD", "caf\u00e9") + "]\nenabled = no\n",
        ["user.conf:1:", "no such event", "20-new.toml:1", "Unicode normalisation", "'cafe\\u0301' here",
         "'caf\\xe9' there"]),
}


@pytest.mark.parametrize(("text", "user_text", "words"), REFUSED.values(), ids=REFUSED.keys())
def test_refused_with_file_line_event_and_key(
    capsys: pytest.CaptureFixture[str], folder: Path, text: str | None, user_text: str | None, words: list[str]
) -> None:
    if text is not None:
        (folder / "20-new.toml").write_text(text)
    user = folder.parent / "user.conf"
    user.write_text(user_text or "")
    status, out, err = check(capsys, folder, user)
    assert (status, out) == (2, ""), err
    assert err.startswith("orvik-events: error: ") and err.count("\n") == 1 and "Traceback" not in err
    for word in words:
        assert word in err, (word, err)
    if "header" in err:
        assert 'event "first"' not in err  # the event above a broken header is not blamed
    # show reports it the same way, and so does the catalogue's own construction.
    assert cli.main(["show", "--settings-dir", str(folder), "--user-config", str(user)]) == 2
    assert capsys.readouterr().err == err
    with pytest.raises(EventSettingsError) as caught:
        ModOrvikEventsLoader.load_event_settings(folder, user, None)
    assert f"orvik-events: error: {caught.value}\n" == err


# --------------------------------------------------------------------------- one audit rule an entry

# name -> (the entry, words the error names after the place)
REFUSED_RULES: dict[str, tuple[str, list[str]]] = {
    "-D alone": ("-D", ["-D is an auditctl control option", "deletes every rule loaded"]),
    "-e 0": ("-e 0", ["-e is an auditctl control option", "turns auditing off"]),
    "-e 2": ("-e 2", ["-e is an auditctl control option", "locks the rules until reboot"]),
    "-b": ("-b 1", ["-b is an auditctl control option", "backlog"]),
    "-f": ("-f 2", ["-f is an auditctl control option", "panic"]),
    "-r": ("-r 1", ["-r is an auditctl control option"]),
    "--backlog_wait_time": ("--backlog_wait_time 0", ["--backlog_wait_time is an auditctl control option"]),
    "--loginuid-immutable": ("--loginuid-immutable", ["--loginuid-immutable is an auditctl control option"]),
    "-R another file": ("-R /tmp/more.rules", ["-R is an auditctl control option", "another rules file"]),
    "-d deletes a rule": ("-d always,exit -F arch=b64 -S openat", ["-d is an auditctl control option"]),
    "-W deletes a watch": ("-W /etc/passwd", ["-W is an auditctl control option"]),
    "-D after a rule's key": ("-w /etc -p wa -k x -D", ["-D is an auditctl control option",
                                                         "in '-w /etc -p wa -k x -D'"]),
    "-e 2 after a rule's key": ("-a always,exit -F arch=b64 -S openat -k x -e 2", ["-e is an auditctl control"]),
    "-i before a rule": ("-i -w /etc -p wa -k x", ["-i is an auditctl control option"]),
    "-l": ("-l", ["-l is not an option of a rule"]),
    "-s": ("-s", ["-s is not an option of a rule"]),
    "-t": ("-t", ["-t is not an option of a rule"]),
    "an option glued to its value": ("-w /etc -kx", ["-kx is not an option of a rule"]),
    "a word without its option": ("-w /etc wa -k x", ["wa is no option"]),
    "an option without its value": ("-w /etc -p wa -k", ["-k needs a value"]),
    "two rules": ("-w /etc/passwd -p wa -k a -w /etc/group -p wa -k b",
                  ["holds 2 of -a, -A and -w", "exactly one rule"]),
    "no rule": ("-F arch=b64 -S openat -k x", ["holds no -a, -A or -w"]),
    "a comment": ("# -w /etc -k x", ["# is no option"]),
    "U+2028": ("-w /etc -k x\u2028-D", ["line break U+2028 (line separator)", "one rule is one line"]),
    "U+2029": ("-w /etc -k x\u2029-e 2", ["line break U+2029 (paragraph separator)", "one rule is one line"]),
    "U+0085 (NEL)": ("-w /etc -k x\u0085-D", ["control character U+0085", "one rule is one line"]),
    "U+001E": ("-w /etc -k x\u001e-D", ["control character U+001E", "one rule is one line"]),
}

ACCEPTED_RULES = [
    "-a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -k etc-write",
    "-a exit,always -F arch=b64 -S execve -S execveat -F euid=0 -F uid!=0 -k setuid-exec",
    "-A always,exit -F arch=b64 -S init_module -k modules",
    "-a never,exit -F path=/etc/hostname",
    "-a always,exit -F arch=b64 -S openat -C uid!=euid -F key=mixed",
    "-w /etc/passwd -p wa -k identity",
    "  -w /etc/sudoers.d   -p wa  -k identity  ",
    "",
]


def _entry_files(folder: Path, where: str, entry: str) -> Path:
    """The entry in a new event of a settings file, or in the user file's override; the user
    file the check reads."""
    user = folder.parent / "user.conf"
    if where == "settings file":
        (folder / "20-new.toml").write_text(f"[rules]\nenabled = true\nmessage-audit-rules = [{json.dumps(entry)}]\n")
        user.write_text("")
    else:
        user.write_text("[sshd-fail]\nmessage-audit-rules =\n    -w /etc/ssh -p wa -k sshd\n    "
                        + entry + "\n")
    return user


@pytest.mark.parametrize(("entry", "words"), REFUSED_RULES.values(), ids=REFUSED_RULES.keys())
@pytest.mark.parametrize("where", ["settings file", "user file"])
def test_audit_rule_entry_that_is_not_one_rule_is_refused(
    capsys: pytest.CaptureFixture[str], folder: Path, entry: str, words: list[str], where: str
) -> None:
    if where == "user file" and entry.startswith("#"):
        pytest.skip("the user file reads a line starting with # as a comment, no entry")
    user = _entry_files(folder, where, entry)
    status, out, err = check(capsys, folder, user)
    assert (status, out) == (2, ""), err
    place = ["20-new.toml:3:", 'event "rules"'] if where == "settings file" else ["user.conf:2:", 'event "sshd-fail"']
    for word in [*place, 'key "message-audit-rules"', *words]:
        assert word in err, (word, err)
    assert err.count("\n") == 1
    # The daemon's loader refuses it alike, and so does audit-rules: nothing of it is written out.
    with pytest.raises(EventSettingsError) as caught:
        ModOrvikEventsLoader.load_event_settings(folder, user, None)
    assert f"orvik-events: error: {caught.value}\n" == err
    assert cli.main(["audit-rules", "--settings-dir", str(folder), "--user-config", str(user)]) == 2
    assert capsys.readouterr() == ("", err)


@pytest.mark.parametrize("entry", ACCEPTED_RULES)
@pytest.mark.parametrize("where", ["settings file", "user file"])
def test_audit_rule_entry_of_one_rule_is_accepted(
    capsys: pytest.CaptureFixture[str], folder: Path, entry: str, where: str
) -> None:
    user = _entry_files(folder, where, entry)
    status, out, err = check(capsys, folder, user)
    assert status in (0, 1) and "error" not in err, err
    assert cli.main(["audit-rules", "--settings-dir", str(folder), "--user-config", str(user)]) in (0, 1)
    rules = capsys.readouterr().out
    written = entry.strip()
    assert written in rules.splitlines() if written else "-w /etc/ssh -p wa -k sshd" in rules


@pytest.mark.parametrize(("lists", "status"), [(31, 0), (32, 2)])
def test_check_accepts_exactly_the_nesting_the_daemon_accepts(
    capsys: pytest.CaptureFixture[str], folder: Path, lists: int, status: int
) -> None:
    # The event's table is one level; 31 lists inside it make 32.
    nested = "[" * lists + "]" * lists
    # A key the catalogue does not read (examples would be run, and a list of lists is no example).
    (folder / "20-deep.toml").write_text(f'[deep]\nenabled = false\nmessage-type = "x"\nnotes = {nested}\n')
    assert check(capsys, folder)[0] == status
    if status:
        with pytest.raises(EventSettingsError, match="nested deeper than 32 levels"):
            ModOrvikEventsLoader.load_event_settings(folder, None, None)
    else:
        assert ModOrvikEventsLoader.load_event_settings(folder, None, None)["deep"]["enabled"] == "0"


@pytest.mark.parametrize("where", ["settings file", "user file"])
def test_byte_order_mark_is_accepted(capsys: pytest.CaptureFixture[str], folder: Path, where: str) -> None:
    user = folder.parent / "user.conf"
    if where == "settings file":
        (folder / "10-good.toml").write_bytes(b"\xef\xbb\xbf" + GOOD.encode())
        user.write_text("")
    else:
        user.write_bytes(b"\xef\xbb\xbf[sshd-fail]\nmessage-syslog-priority = err\n")
    assert check(capsys, folder, user) == (0, "1 events: 1 enabled, 0 disabled; 0 warnings\n", "")
    assert ModOrvikEventsLoader.source_of("sshd-fail", "enabled") == (str(folder / "10-good.toml"), 2)


# --------------------------------------------------------------------------- files that could hurt


def _fifo(path: Path) -> None:
    os.mkfifo(path)


def _link_to(target: str) -> Callable[[Path], None]:
    return lambda path: path.symlink_to(target)


def _big(path: Path) -> None:
    with path.open("wb") as f:
        f.truncate(16 * 1024 * 1024 + 1)


def _loop(path: Path) -> None:
    path.symlink_to(path.with_name("loop-b.toml"))
    path.with_name("loop-b.toml").symlink_to(path)


def _owned_by_another(path: Path) -> None:
    path.write_text(GOOD.replace("sshd-fail", "other"))
    os.chown(path, 12345, 12345)


def _mode(mode: int) -> Callable[[Path], None]:
    def make(path: Path) -> None:
        path.write_text(GOOD.replace("sshd-fail", "other"))
        path.chmod(mode)

    return make


# name -> (how to make the file, words the error names)
HOSTILE: dict[str, tuple[Callable[[Path], None], list[str]]] = {
    "FIFO": (_fifo, ["cannot read the settings file: it is a FIFO, not a regular file"]),
    "link to /dev/zero": (_link_to("/dev/zero"), ["it is a character device, not a regular file"]),
    "link to /dev/urandom": (_link_to("/dev/urandom"), ["it is a character device, not a regular file"]),
    "larger than 16 MiB": (_big, ["the settings file is larger than 16 MiB"]),
    "symbolic-link loop": (_loop, ["cannot read the settings file: a loop of symbolic links"]),
    "owned by another user": (_owned_by_another, ["the settings file is owned by uid 12345", "mode 0644",
                                                  "only root"]),
    "writable by every user": (_mode(0o666), ["the settings file is writable by every user", "mode 0666",
                                              "owner root"]),
}


@pytest.mark.parametrize(("make", "words"), HOSTILE.values(), ids=HOSTILE.keys())
@pytest.mark.parametrize("where", ["settings directory", "user file"])
def test_files_that_are_no_settings_files_are_refused_by_name(
    capsys: pytest.CaptureFixture[str], folder: Path, make: Callable[[Path], None], words: list[str], where: str
) -> None:
    if where == "settings directory":
        path = folder / "20-hostile.toml"
    else:
        path = folder.parent / "loop-a.toml" if make is _loop else folder.parent / "hostile.conf"
        words = [word.replace("settings file", "user settings file") for word in words]
    if make is _loop and where == "settings directory":
        path = folder / "loop-a.toml"
    make(path)
    status, out, err = check(capsys, folder, path if where == "user file" else "")
    assert (status, out) == (2, ""), err
    assert err.startswith(f"orvik-events: error: {path}: ") and err.count("\n") == 1, err
    for word in words:
        assert word in err, (word, err)


@pytest.mark.parametrize(("mode", "words"), [
    (0o777, ["the settings directory is writable by every user", "mode 0777"]),
    (0o1777, ["the settings directory is writable by every user", "mode 1777"]),
])
def test_settings_directory_writable_by_anyone_is_refused(
    capsys: pytest.CaptureFixture[str], folder: Path, mode: int, words: list[str]
) -> None:
    folder.chmod(mode)
    status, out, err = check(capsys, folder)
    assert status == 2 and err.startswith(f"orvik-events: error: {folder}: ")
    assert all(word in err for word in words), err


def test_settings_directory_owned_by_another_user_is_refused(capsys: pytest.CaptureFixture[str], folder: Path) -> None:
    os.chown(folder, 12345, 0)
    status, _, err = check(capsys, folder)
    assert status == 2 and f"{folder}: the settings directory is owned by uid 12345" in err


@pytest.fixture
def swapped(tmp_path: Path, folder: Path) -> tuple[Path, Path, Callable[[Path], None]]:
    """A settings directory reached through a link; another directory, owned by another user,
    holding an event of its own; and how to point the link at either (by rename, as an
    attacker who can write the folder above would)."""
    other = tmp_path / "other"
    other.mkdir()
    (other / "10-good.toml").write_text(GOOD.replace("sshd-fail", "planted"))
    os.chown(other, 12345, 12345)
    link = tmp_path / "through-link"
    link.symlink_to(folder)

    def point(target: Path) -> None:
        fresh = tmp_path / "fresh-link"
        fresh.symlink_to(target)
        fresh.replace(link)

    return link, other, point


def test_directory_swapped_after_its_owner_check_is_not_read(
    folder: Path, swapped: tuple[Path, Path, Callable[[Path], None]], monkeypatch: pytest.MonkeyPatch
) -> None:
    link, other, point = swapped
    judged = LOADER.check_ownership

    def swapping(path: Path, status: os.stat_result, what: str, warnings: list[str]) -> None:
        judged(path, status, what, warnings)
        if what == "settings directory":
            point(other)

    monkeypatch.setattr(LOADER, "check_ownership", swapping)
    assert list(ModOrvikEventsLoader.load_event_settings(link, None, None)) == ["sshd-fail"]
    assert link.resolve() == other
    monkeypatch.undo()
    with pytest.raises(EventSettingsError, match="the settings directory is owned by uid 12345"):
        ModOrvikEventsLoader.load_event_settings(link, None, None)


def test_directory_flipped_while_loading_is_never_read_when_another_user_owns_it(
    folder: Path, swapped: tuple[Path, Path, Callable[[Path], None]]
) -> None:
    link, other, point = swapped
    done = threading.Event()

    def flip() -> None:
        for n in range(200_000):
            if done.is_set():
                break
            point(other if n % 2 else folder)

    flipper = threading.Thread(target=flip)
    outcomes = {"ours": 0, "refused": 0}
    # Thread switches as often as the interpreter allows, so flips land inside loads.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    flipper.start()
    try:
        for _ in range(500):
            try:
                events = ModOrvikEventsLoader.load_event_settings(link, None, None)
            except EventSettingsError as error:
                assert "the settings directory is owned by uid 12345" in str(error)
                outcomes["refused"] += 1
            else:
                assert list(events) == ["sshd-fail"]
                outcomes["ours"] += 1
    finally:
        done.set()
        flipper.join()
        sys.setswitchinterval(previous)
    assert outcomes["ours"] and outcomes["refused"], outcomes


def test_directories_above_are_not_judged(capsys: pytest.CaptureFixture[str], folder: Path) -> None:
    # A settings directory under a sticky, world-writable /tmp is fine.
    above = folder.parent / "sticky"
    above.mkdir()
    above.chmod(0o1777)
    inner = above / "settings"
    folder.rename(inner)
    assert check(capsys, inner)[0] == 0


def test_file_rewritten_while_read_is_read_again(
    folder: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = folder / "10-good.toml"
    read = os.read
    rewrites = {"left": 1}

    def rewriting(fd: int, size: int) -> bytes:
        data = read(fd, size)
        if data and rewrites["left"]:
            rewrites["left"] -= 1
            # What an editor writing in place leaves for a moment: half a file.
            path.write_text(GOOD[:30])
            os.utime(path, ns=(1, 1))
            path.write_text(GOOD.replace('"sshd"', '"sshd-2"'))
        return data

    monkeypatch.setattr(LOADER.os, "read", rewriting)
    events = ModOrvikEventsLoader.load_event_settings(folder, None, None)
    assert events["sshd-fail"]["message-group-values"] == "sshd-2"
    rewrites["left"] = 10
    with pytest.raises(EventSettingsError, match=rf"^{re.escape(str(path))}: the settings file changed while it "
                                                 "was read, 3 times: replace settings files by renaming"):
        ModOrvikEventsLoader.load_event_settings(folder, None, None)


# --------------------------------------------------------------------------- no silent no-op


@pytest.mark.parametrize(("argv", "environment", "words"), [
    (["--user-config", "{tmp}/missing.conf"], {}, ["{tmp}/missing.conf: cannot read the user settings file"]),
    ([], {"ORVIK_SYSLOG_CONF": "{tmp}/missing.conf"}, ["{tmp}/missing.conf: cannot read the user settings file"]),
    ([], {"ORVIK_LOCAL_SETTINGS_DIR": "{tmp}/missing"}, ["{tmp}/missing: cannot read the local settings directory"]),
])
def test_a_named_place_that_is_missing_is_an_error(
    capsys: pytest.CaptureFixture[str], folder: Path, monkeypatch: pytest.MonkeyPatch,
    argv: list[str], environment: dict[str, str], words: list[str]
) -> None:
    tmp = str(folder.parent)
    for name, value in environment.items():
        monkeypatch.setenv(name, value.format(tmp=tmp))
    status = cli.main(["check", "--settings-dir", str(folder), *(a.format(tmp=tmp) for a in argv)])
    err = capsys.readouterr().err
    assert status == 2
    assert all(word.format(tmp=tmp) in err for word in words), err


@pytest.mark.parametrize("none", [["--user-config", ""], ["env"]], ids=["--user-config ''", "ORVIK_SYSLOG_CONF="])
def test_an_empty_name_means_no_user_file(
    capsys: pytest.CaptureFixture[str], folder: Path, monkeypatch: pytest.MonkeyPatch, none: list[str]
) -> None:
    monkeypatch.setattr(ModOrvikEventsLoader, "user_settings_file", folder / "10-good.toml")  # would fail
    if none == ["env"]:
        monkeypatch.setenv("ORVIK_SYSLOG_CONF", "")
        none = []
    assert cli.main(["show", "--settings-dir", str(folder), *none]) == 0
    assert capsys.readouterr().out.endswith("  user file           (none)\n")


def _group_writable_file(folder: Path) -> None:
    (folder / "10-good.toml").chmod(0o664)


def _group_writable_dir(folder: Path) -> None:
    folder.chmod(0o775)


# name -> (files to add or None to empty the folder, a change, the lines check prints before its summary)
WARNINGS: dict[str, tuple[dict[str, str] | None, Callable[[Path], None] | None, list[str]]] = {
    "no settings file": (None, None, ["{dir}: warning: no *.toml settings file here: the catalogue is empty"]),
    "no event": ({"10-good.toml": "# nothing yet\n"}, None,
                 ["{dir}: warning: the settings files hold no event: the catalogue is empty"]),
    "no message-type": ({"20-x.toml": "[x]\nenabled = false\n"}, None,
                        ["{dir}/20-x.toml:1: x: warning: no message-type: no parser's message-type option selects "
                         "this event"]),
    "no message-group-values": ({"20-x.toml": '[x]\nenabled = true\nmessage-type = "syslog"\n'}, None,
                                ['{dir}/20-x.toml:1: x: warning: no message-group-values: the event is filed under '
                                 'the group "" and so applies to every message whose group field is empty or '
                                 "missing"]),
    "flag that is 0 here": ({"20-x.toml": '[x]\nenabled = true\nmessage-type = "audit"\nmessage-group-values = "x"\n'
                                          'filter-values = { ".auditd.syscall" = "openat", '
                                          '".auditd.a2" = "O_WRONLY|O_LARGEFILE" }\n'}, None,
                            ["{dir}/20-x.toml:5: x: filter-values: .auditd.a2: warning: O_LARGEFILE converts to 0 on "
                             "this machine: O_WRONLY|O_LARGEFILE matches as if O_LARGEFILE were not written"]),
    "group-writable file": ({}, _group_writable_file,
                            ["{dir}/10-good.toml: warning: the settings file is writable by group root (gid 0) "
                             "(mode 0664, owner root (uid 0)): its members can change what is tagged"]),
    "group-writable directory": ({}, _group_writable_dir,
                                 ["{dir}: warning: the settings directory is writable by group root (gid 0) "
                                  "(mode 0775, owner root (uid 0)): its members can change what is tagged"]),
}


@pytest.mark.parametrize(("files", "change", "expected"), WARNINGS.values(), ids=WARNINGS.keys())
def test_check_warns(
    capsys: pytest.CaptureFixture[str], folder: Path, files: dict[str, str] | None,
    change: Callable[[Path], None] | None, expected: list[str]
) -> None:
    if files is None:
        (folder / "10-good.toml").unlink()
    for name, text in (files or {}).items():
        (folder / name).write_text(text)
    if change is not None:
        change(folder)
    status, out, err = check(capsys, folder)
    *lines, summary = out.splitlines()
    assert (status, err) == (1, ""), out
    assert lines == [line.format(dir=folder) for line in expected]
    assert summary.endswith(f"; {len(expected)} warning" + "s" * (len(expected) > 1))


# --------------------------------------------------------------------------- the command explains itself


def _subparsers(parser: Any) -> dict[str, Any]:
    actions = [a for a in parser._actions if a.__class__.__name__ == "_SubParsersAction"]
    return dict(actions[0].choices) if actions else {}


def test_every_subcommand_and_argument_has_help() -> None:
    top = cli.build_parser()
    commands = _subparsers(top)
    assert set(commands) == {"show", "check", "match", "scan", "syscall", "flags", "audit-rules", "status"}
    helps = {a.dest: a.help for a in top._actions if a.__class__.__name__ == "_SubParsersAction"}
    assert helps
    for name, command in commands.items():
        assert command.description, name
        for action in command._actions:
            assert action.help, (name, action.dest)


@pytest.mark.parametrize("command", ["show", "check", "audit-rules"])
def test_help_names_every_default_place_in_full(capsys: pytest.CaptureFixture[str], command: str) -> None:
    with pytest.raises(SystemExit):
        cli.main([command, "--help"])
    text = " ".join(capsys.readouterr().out.split())
    for words in ("$ORVIK_EVENT_SETTINGS_DIR", "/usr/share/syslog-ng-mod-orvik/event-settings",
                  "$ORVIK_SYSLOG_CONF", "/etc/orvik-syslog.conf", "'' for none",
                  "/etc/syslog-ng-mod-orvik/event-settings", "$ORVIK_LOCAL_SETTINGS_DIR"):
        assert words in text, words


def test_show_names_the_places_read_and_the_disabled_events(capsys: pytest.CaptureFixture[str], folder: Path) -> None:
    (folder / "20-off.toml").write_text('[off]\nenabled = false\nmessage-type = "syslog"\n')
    user = folder.parent / "user.conf"
    user.write_text("[sshd-fail]\nenabled = yes\n")
    assert cli.main(["show", "--settings-dir", str(folder), "--user-config", str(user)]) == 0
    out = capsys.readouterr().out
    assert out.endswith(f"disabled events\n  event off  (disabled)\nread\n  settings directory  {folder}\n"
                        f"  user file           {user}\n")
    local = folder.parent / "local"
    local.mkdir()
    assert cli.main(["show", "--settings-dir", str(folder), "--user-config", ""]) == 0
    assert capsys.readouterr().out.endswith(f"read\n  settings directory  {folder}\n  user file           (none)\n")
    os.environ["ORVIK_LOCAL_SETTINGS_DIR"] = str(local)
    try:
        assert cli.main(["show", "--settings-dir", str(folder), "--user-config", ""]) == 0
    finally:
        del os.environ["ORVIK_LOCAL_SETTINGS_DIR"]
    assert capsys.readouterr().out.endswith(f"read\n  settings directory  {folder}\n  local directory     {local}\n"
                                            "  user file           (none)\n")


@pytest.mark.parametrize(("given", "answer"), [
    ("410000", "O_RDONLY|O_TMPFILE"),
    ("8000", "O_RDONLY|O_LARGEFILE"),
    ("8241", "O_WRONLY|O_CREAT|O_TRUNC|O_LARGEFILE"),
    ("0x8241", "O_WRONLY|O_CREAT|O_TRUNC|O_LARGEFILE"),
    ("101000", "O_RDONLY|O_SYNC"),
    ("80c2", "O_RDWR|O_CREAT|O_EXCL|O_LARGEFILE"),
    ("241", "O_WRONLY|O_CREAT|O_TRUNC"),
])
def test_flags_print_the_names_an_operator_writes(capsys: pytest.CaptureFixture[str], given: str, answer: str) -> None:
    assert cli.main(["flags", given]) == 0
    assert capsys.readouterr().out == answer + "\n"


@pytest.mark.parametrize("given", ["400000", "100000"])
def test_flags_with_only_an_internal_bit_are_unknown(capsys: pytest.CaptureFixture[str], given: str) -> None:
    assert cli.main(["flags", given]) == 1
    captured = capsys.readouterr()
    assert captured.out == "" and "__" not in captured.err


def test_flags_never_print_internal_names_and_read_back_where_the_words_convert() -> None:
    conv = ModOrvikAuditConvertor()
    bits = sorted(set(conv.open_flags().values()) | {0o100000})
    rng = random.Random(12)
    for _ in range(2000):
        value = 0
        for bit in rng.sample(bits, rng.randint(0, 5)):
            value |= bit
        words = flag_words(conv, value)
        if words is None:
            continue
        assert "__" not in words
        back = conv.convert_open_flags(words)
        # The words-to-hex direction is the convertor's, where O_LARGEFILE is 0 on this machine.
        assert back is not None and int(back, 16) == value & ~0o100000, (hex(value), words)


# --------------------------------------------------------------------------- the parser's init log


class Log:
    def __init__(self) -> None:
        self.lines: list[tuple[str, str]] = []

    def error(self, text: str) -> None:
        self.lines.append(("error", text))

    def warning(self, text: str) -> None:
        self.lines.append(("warning", text))

    def info(self, text: str) -> None:
        self.lines.append(("info", text))

    def of(self, level: str) -> list[str]:
        return [text for kind, text in self.lines if kind == level]


@pytest.fixture
def log(monkeypatch: pytest.MonkeyPatch, folder: Path) -> Log:
    """The parser's logger, the loader pointed at ``folder`` through the environment as in the
    daemon, and the parser's memory of earlier loads cleared."""
    recorder = Log()
    monkeypatch.setattr(parser_module, "logger", recorder)
    monkeypatch.setattr(parser_module, "_events_by_type", {})
    monkeypatch.setattr(parser_module, "_events_per_file", {})
    monkeypatch.setattr(parser_module, "_in_force", [])
    monkeypatch.setattr(parser_module, "_status_entries", {})
    monkeypatch.setenv("ORVIK_EVENT_SETTINGS_DIR", str(folder))
    monkeypatch.setenv("ORVIK_SYSLOG_CONF", "")
    return recorder


SYSLOG = {"message_type": "syslog", "group_field": "PROGRAM"}
NAME = "orvik parser (message-type 'syslog', group-field 'PROGRAM')"


def test_init_warns_of_a_message_type_without_events(log: Log) -> None:
    parser = parser_module.OrvikEventParser()
    assert parser.init({"message_type": "sylog", "group_field": "PROGRAM"}) is True
    assert log.of("warning") == ["orvik parser (message-type 'sylog', group-field 'PROGRAM'): no enabled event has "
                                 "message type 'sylog', so this parser tags nothing (the catalogue's message types: "
                                 "'syslog')"]


def _at(monkeypatch: pytest.MonkeyPatch, moment: str) -> None:
    """At start no catalogue is in use; at a reload the one published before is."""
    loading, in_use = parser_module._catalogue_api()
    if moment == "start":
        monkeypatch.setattr(parser_module, "_catalogue_api", lambda: (loading, lambda: None))
    else:
        assert parser_module.OrvikEventParser().init(SYSLOG) is True


PACKAGED = (f"the packaged catalogue alone ({parser_module.PACKAGED_SETTINGS_DIR}, no local settings, no user "
            "file)")


@pytest.mark.parametrize(("moment", "options", "started", "what"), [
    ("start", {"refuse_broken_catalogue": "yes"}, False, "cannot be loaded"),
    ("start", {}, True, f"cannot be loaded, so this parser tags with {PACKAGED}, "),
    ("reload", {}, True, "cannot be reloaded, keeping the one in use (the catalogue loaded from {folder}, no user file, "
                         "1 enabled events of this message type)"),
    ("reload", {"refuse_broken_catalogue": "yes"}, True, "cannot be reloaded, keeping the one in use"),
])
@pytest.mark.parametrize(("expression", "reason"), [
    ("(", "not a regular expression: missing ), unterminated subpattern at position 0"),
    # re would search it without a bound, so it is not left to re
    ("(?:ab){60000}", "too large for the bounded matcher: more than 100000 instructions (a repeated group is copied"
                      " for each count)"),
])
def test_init_error_names_the_parser_and_the_place(
    log: Log, folder: Path, monkeypatch: pytest.MonkeyPatch, moment: str, options: dict[str, str], started: bool,
    what: str, expression: str, reason: str
) -> None:
    _at(monkeypatch, moment)
    (folder / "20-bad.toml").write_text(
        f'[bad]\nenabled = true\nfilter-regular-expressions = {{ M = "{expression}" }}\n')
    assert parser_module.OrvikEventParser().init({**SYSLOG, **options}) is started
    (error,) = log.of("error")
    assert error.startswith(f"{NAME}: the event catalogue {what.format(folder=folder)}")
    assert error.endswith(f': EventSettingsError: {folder}/20-bad.toml:3: event "bad": key "filter-regular-expressions":'
                          f' field "M": {reason} in {expression!r}')


def test_init_logs_counts_and_an_emptied_file_at_reload(log: Log, folder: Path) -> None:
    (folder / "20-more.toml").write_text('[more]\nenabled = true\nmessage-type = "syslog"\nmessage-group-values = "su"\n')
    assert parser_module.OrvikEventParser().init(SYSLOG) is True
    assert log.of("info") == [f"{NAME}: 2 enabled events of this message type, from {folder}, no user file",
                              f"{NAME}: saved as the catalogue to start with should the settings not load, in "
                              f"{os.environ['ORVIK_STATE_DIR']}"]
    (folder / "20-more.toml").write_text("# emptied by mistake\n")
    assert parser_module.OrvikEventParser().init(SYSLOG) is True
    assert log.of("warning") == [
        f"{NAME}: {folder}/20-more.toml held events at the last load and holds none now",
        f"{NAME}: 1 enabled events of this message type, from {folder}, no user file (before the reload: 2)",
    ]


def test_a_local_event_replacing_the_only_event_of_a_file_empties_no_file(
    log: Log, folder: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    assert parser_module.OrvikEventParser().init(SYSLOG) is True
    local = folder.parent / "local"
    local.mkdir()
    (local / "50-mine.toml").write_text(GOOD.replace('"sshd"', '"sshd-mine"'))
    monkeypatch.setenv("ORVIK_LOCAL_SETTINGS_DIR", str(local))
    assert parser_module.OrvikEventParser().init(SYSLOG) is True
    assert log.of("warning") == [f"{NAME}: 1 enabled events of this message type, from {folder}, {local}, no user "
                                 "file (before the reload: 1)"]


def test_init_warns_of_a_group_writable_file(log: Log, folder: Path) -> None:
    (folder / "10-good.toml").chmod(0o664)
    assert parser_module.OrvikEventParser().init(SYSLOG) is True
    assert log.of("warning") == [f"{NAME}: {folder}/10-good.toml: warning: the settings file is writable by group "
                                 "root (gid 0) (mode 0664, owner root (uid 0)): its members can change what is tagged"]


def test_init_log_lines_stay_one_line(log: Log, folder: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    _at(monkeypatch, "start")
    (folder / "20-bad.toml").write_text('["two\\nlines"]\nenabled = true\n')
    assert parser_module.OrvikEventParser().init(SYSLOG) is True
    (error,) = log.of("error")
    assert "\n" not in error and 'event "two\\nlines"' in error


@pytest.mark.parametrize(("word", "drops"), [
    ("yes", True), ("YES", True), ("on", True), ("True", True), ("1", True),
    ("no", False), ("Off", False), ("false", False), ("0", False), (" no ", False),
])
def test_drop_unmatched_takes_the_words_of_enabled(log: Log, word: str, drops: bool) -> None:
    parser = parser_module.OrvikEventParser()
    assert parser.init({**SYSLOG, "drop_unmatched": word}) is True

    class Message:
        def __getitem__(self, key: bytes) -> bytes:
            return b"cron"

    assert parser.parse(Message()) is not drops  # type: ignore[arg-type]


@pytest.mark.parametrize("word", ["maybe", "", "2", "yess"])
def test_drop_unmatched_refuses_other_words(log: Log, word: str) -> None:
    assert parser_module.OrvikEventParser().init({**SYSLOG, "drop_unmatched": word}) is False
    (error,) = log.of("error")
    assert "drop-unmatched must be yes or no (or on/off, true/false, 1/0)" in error and repr(word) in error


def test_read_only_settings_are_still_read(folder: Path) -> None:
    (folder / "10-good.toml").chmod(stat.S_IRUSR)
    assert list(ModOrvikEventsLoader.load_event_settings(folder, None, None)) == ["sshd-fail"]

