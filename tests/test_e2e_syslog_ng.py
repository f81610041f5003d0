"""The parser inside a real syslog-ng: audit records and syslog lines in, tagged JSON lines out.

syslog-ng runs in the foreground with every file of its own in a temporary folder, and with a
Python path that holds only the installed package, so its interpreter sees nothing else of the
virtual environment.  The events come from tests/e2e/settings, not from the packaged catalogue.
"""

from __future__ import annotations

import importlib.util
import json
import os
import re
import shutil
import subprocess
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from support.syslog_ng import SEARCH_PATH, SYSLOG_NG, SYSLOG_NG_CTL, config_version, require_syslog_ng

HERE = Path(__file__).resolve().parent / "e2e"
WAIT = 30.0

require_syslog_ng(control=True)

Tags = tuple[str | None, str | None, str | None, int, int]  # event, facility, severity, priority

BROKEN = """\
[bad-event]
enabled = true
message-type = "audit"
message-syslog-priority = ["warning", "err"]
"""

USER_CHANGES = """\
[etc-write]
enabled = no

[sudo-auth-failure]
message-syslog-facility = auth
message-syslog-priority = crit

[exec-root]
message-syslog-priority = info
"""

# Label of an input line -> (event, facility, severity) set by the parser, and the priority
# (facility, severity) the message leaves with.  Audit records are read without a syslog
# header, so their own priority is user.notice (1, 5).
FIRST: dict[str, Tags] = {
    "SYSCALL:456": ("etc-write", "10", "4", 10, 4),  # openat, a2=241: write, create, truncate
    "CWD:456": (None, None, None, 1, 5),  # records without a key
    "PATH:456": (None, None, None, 1, 5),
    "PROCTITLE:456": (None, None, None, 1, 5),
    "SYSCALL:457": ("etc-write", "10", "4", 10, 4),  # a2=c2: read-write, create, exclusive
    "SYSCALL:458": (None, None, None, 1, 5),  # a2=8241 (O_LARGEFILE too) is not a listed value
    "SYSCALL:459": (None, None, None, 1, 5),  # a2=0: a read-only open
    "SYSCALL:460": (None, None, None, 1, 5),  # exe=/usr/bin/dpkg is excluded
    "SYSCALL:461": (None, None, None, 1, 5),  # key=(null)
    "SYSCALL:462": (None, None, None, 1, 5),  # another key
    "SYSCALL:463": ("exec-tmp", None, "2", 1, 2),  # facility stays the message's
    "EXECVE:463": (None, None, None, 1, 5),
    "SYSCALL:464": ("exec-root", "4", "5", 4, 5),
    "SYSCALL:465": (None, None, None, 1, 5),  # neither from /tmp nor by root
    # auditd's enriched format: syslog-ng 3.38 glues the enriched part onto the key value.
    "SYSCALL:466": (None, None, None, 1, 5),
    "sshd@Nov 14 22:13:20": ("sshd-failed-password", "10", "4", 10, 4),
    "sshd@Nov 14 22:13:25": ("sshd-failed-password", "10", "4", 10, 4),
    "sshd@Nov 14 22:13:30": (None, None, None, 4, 6),  # a login that worked
    "sshd@Nov 14 22:13:31": (None, None, None, 16, 6),  # local0 is not an authentication facility
    "sshd@Nov 14 22:13:33": (None, None, None, 4, 6),
    "sudo@Nov 14 22:14:02": ("sudo-auth-failure", None, "1", 10, 1),
    "sudo@Nov 14 22:14:09": ("sudo-incorrect-password", "4", "3", 4, 3),
    "sudo@Nov 14 22:14:15": (None, None, None, 10, 6),
}
AFTER_CHANGES: dict[str, Tags] = {
    **FIRST,
    "SYSCALL:456": (None, None, None, 1, 5),
    "SYSCALL:457": (None, None, None, 1, 5),
    "SYSCALL:464": ("exec-root", "4", "6", 4, 6),
    "sudo@Nov 14 22:14:02": ("sudo-auth-failure", "4", "2", 4, 2),
}

SERIAL = re.compile(r"^type=(\w+) msg=audit\(\d+\.\d+:(\d+)\)")


def installed_package() -> Path:
    spec = importlib.util.find_spec("syslog_ng_mod_orvik")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


class Daemon:
    """One syslog-ng in the foreground; every path it writes is under ``work``.  With
    ``to_stderr`` it writes its own messages to stderr (``-e``); without, they go where the
    configuration sends ``internal()``, as a daemon's do."""

    def __init__(self, work: Path, to_stderr: bool = True) -> None:
        self.work = work
        self.to_stderr = to_stderr
        self.internal = work / "internal.log"
        self.settings = work / "settings"
        self.user_file = work / "orvik-syslog.conf"
        self.output = work / "out.jsonl"
        self.log = work / "syslog-ng.log"
        self.control = work / "syslog-ng.ctl"
        self.local = work / "local"
        self.state = work / "state"
        self.status_file = work / "run" / "status.json"
        self.process: subprocess.Popen[bytes] | None = None
        pylib = work / "pylib"
        pylib.mkdir()
        (pylib / "syslog_ng_mod_orvik").symlink_to(installed_package(), target_is_directory=True)
        shutil.copytree(HERE / "settings", self.settings)
        config = (HERE / "syslog-ng.conf.in").read_text().replace("@WORK@", str(work)).replace(
            "@VERSION@", config_version())
        (work / "syslog-ng.conf").write_text(config)
        for name in ("audit.in", "syslog.in"):
            (work / name).touch()
        self.user_file.touch()  # a user file named in the environment must exist
        self.env = {
            "PATH": SEARCH_PATH,
            "LANG": "C.UTF-8",
            "PYTHONPATH": str(pylib),
            "PYTHONDONTWRITEBYTECODE": "1",
            "ORVIK_EVENT_SETTINGS_DIR": str(self.settings),
            "ORVIK_SYSLOG_CONF": str(self.user_file),
            "ORVIK_LOCAL_SETTINGS_DIR": "",
            "ORVIK_STATE_DIR": str(self.state),
            "ORVIK_STATUS_FILE": str(self.status_file),
        }

    def parser_options(self, options: str) -> None:
        """Adds options to both orvik parsers of the configuration."""
        config = self.work / "syslog-ng.conf"
        config.write_text(config.read_text().replace('options("message-type"', f'options({options} "message-type"'))

    def use_local_dir(self) -> None:
        self.local.mkdir(exist_ok=True)
        self.env["ORVIK_LOCAL_SETTINGS_DIR"] = str(self.local)

    def spawn(self) -> subprocess.Popen[bytes]:
        assert SYSLOG_NG is not None
        with self.log.open("ab") as log:
            self.process = subprocess.Popen(
                [
                    SYSLOG_NG, "-F", *(["-e"] if self.to_stderr else []), "--no-caps",
                    "-f", str(self.work / "syslog-ng.conf"),
                    f"--persist-file={self.work / 'syslog-ng.persist'}",
                    f"--pidfile={self.work / 'syslog-ng.pid'}",
                    f"--control={self.control}",
                ],
                env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            )
        return self.process

    def start(self) -> None:
        # A daemon started again in the same folder appends to the same log.
        before = self.messages().count("syslog-ng starting up")
        self.spawn()
        self.wait_for(lambda: self.messages().count("syslog-ng starting up") > before, "start-up")

    def start_expecting_failure(self) -> None:
        process = self.spawn()
        try:
            code = process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"syslog-ng kept running:\n{self.messages()}")
        assert code != 0
        assert "syslog-ng starting up" not in self.messages()

    def messages(self) -> str:
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        if not self.to_stderr and self.internal.exists():
            text += self.internal.read_text(errors="replace")
        return text

    def wait_for(self, done: Callable[[], bool], what: str) -> None:
        deadline = time.monotonic() + WAIT
        while not done():
            assert self.process is not None
            if self.process.poll() is not None:
                pytest.fail(f"syslog-ng exited ({self.process.returncode}) waiting for {what}:\n{self.messages()}")
            if time.monotonic() > deadline:
                pytest.fail(f"no {what} within {WAIT} s:\n{self.messages()}")
            time.sleep(0.05)

    def ctl(self, command: str) -> subprocess.CompletedProcess[str]:
        assert SYSLOG_NG_CTL is not None
        return subprocess.run(
            [SYSLOG_NG_CTL, command, "-c", str(self.control)],
            capture_output=True, text=True, timeout=WAIT, env=self.env,
        )

    def reload(self) -> None:
        finished = self.messages().count("Configuration reload finished")
        result = self.ctl("reload")
        assert result.returncode == 0, result.stdout + result.stderr + self.messages()
        self.wait_for(lambda: self.messages().count("Configuration reload finished") > finished, "reload")

    def feed(self, batch: int) -> dict[str, list[Tags]]:
        """Append the fixture lines, marked with the batch, and return what came out for them."""
        audit = [shift_serial(line, batch) for line in read_lines("audit.log")]
        syslog = [line.replace(" web1 ", f" web{batch} ", 1) for line in read_lines("syslog.log")]
        with (self.work / "audit.in").open("a") as f:
            f.writelines(line + "\n" for line in audit)
        with (self.work / "syslog.in").open("a") as f:
            f.writelines(line + "\n" for line in syslog)
        expected = len(audit) + len(syslog)
        self.wait_for(lambda: len(self.records(batch)) >= expected, f"{expected} output lines of batch {batch}")
        time.sleep(0.2)  # anything more would be a fault
        found: dict[str, list[Tags]] = {}
        for label, tags in self.records(batch):
            found.setdefault(label, []).append(tags)
        assert sum(map(len, found.values())) == expected
        return found

    def records(self, batch: int) -> list[tuple[str, Tags]]:
        if not self.output.exists():
            return []
        out = []
        # The last piece is empty, or a line still being written.
        for line in self.output.read_text().split("\n")[:-1]:
            record: dict[str, Any] = json.loads(line)
            label, of_batch = label_of(record)
            if of_batch == batch:
                tags: Tags = (
                    record.get("event") or None,
                    record.get("facility") or None,
                    record.get("severity") or None,
                    int(record["pri_facility"]),
                    int(record["pri_severity"]),
                )
                out.append((label, tags))
        return out

    def stop(self) -> None:
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=WAIT)


def read_lines(name: str) -> list[str]:
    # Not splitlines(): it also splits at the group separator of auditd's enriched records.
    return (HERE / name).read_text().rstrip("\n").split("\n")


def shift_serial(line: str, batch: int) -> str:
    return re.sub(r"(msg=audit\(\d+\.\d+:)(\d+)", lambda m: f"{m[1]}{int(m[2]) + 1000 * batch}", line, count=1)


def label_of(record: dict[str, Any]) -> tuple[str, int]:
    text = record.get("text", "")
    audit = SERIAL.match(text)
    if audit:
        serial = int(audit[2])
        return f"{audit[1]}:{serial % 1000}", serial // 1000
    return f"{record['program']}@{record['date']}", int(record["host"].removeprefix("web"))


def expected_for(table: dict[str, Tags], found: dict[str, list[Tags]]) -> dict[str, list[Tags]]:
    return {label: [table[label]] * len(tags) for label, tags in found.items() if label in table}


@pytest.fixture
def daemon(tmp_path: Path) -> Iterator[Daemon]:
    instance = Daemon(tmp_path)
    try:
        yield instance
    finally:
        instance.stop()


def test_tags_audit_records_and_syslog_lines(daemon: Daemon) -> None:
    daemon.start()
    found = daemon.feed(1)
    assert set(found) == set(FIRST)
    assert found == expected_for(FIRST, found)
    assert "Error" not in daemon.messages()


def test_reload_takes_changed_settings_and_survives_broken_ones(daemon: Daemon) -> None:
    daemon.start()
    found = daemon.feed(1)
    assert found == expected_for(FIRST, found)

    daemon.user_file.write_text(USER_CHANGES)
    daemon.reload()
    found = daemon.feed(2)
    assert found == expected_for(AFTER_CHANGES, found)

    (daemon.settings / "20-broken.toml").write_text(BROKEN)
    daemon.reload()
    found = daemon.feed(3)
    assert found == expected_for(AFTER_CHANGES, found)
    assert daemon.process is not None and daemon.process.poll() is None
    errors = [line for line in daemon.messages().splitlines() if "cannot be reloaded" in line]
    assert len(errors) == 2, daemon.messages()  # one per parser
    assert all("20-broken.toml" in e and "bad-event" in e and "message-syslog-priority" in e for e in errors)


def test_broken_settings_at_start_keep_syslog_ng_from_starting_when_asked_to(daemon: Daemon) -> None:
    daemon.parser_options('"refuse-broken-catalogue" "yes"')
    (daemon.settings / "20-broken.toml").write_text(BROKEN)
    daemon.start_expecting_failure()
    text = daemon.messages()
    assert "cannot be loaded" in text and "20-broken.toml" in text and "bad-event" in text, text


# --------------------------------------------------------------------------- what the operator reads

BAD_REGEX = """\
[bad-regex]
enabled = true
message-type = "syslog"
message-group-values = "sshd"

[bad-regex.filter-regular-expressions]
MESSAGE = "^Failed (password"
"""
BAD_REGEX_WORDS = ['20-broken.toml:7: event "bad-regex": key "filter-regular-expressions": field "MESSAGE": '
                   "not a regular expression: missing ), unterminated subpattern at position 8"]
PARSERS = ["orvik parser (message-type 'audit', group-field '.auditd.key')",
           "orvik parser (message-type 'syslog', group-field 'PROGRAM')"]


def lines_with(text: str, words: str) -> list[str]:
    return [line for line in text.splitlines() if words in line]


def test_bad_regex_at_start_names_its_place_when_start_is_refused(daemon: Daemon) -> None:
    daemon.parser_options('"refuse-broken-catalogue" "yes"')
    (daemon.settings / "20-broken.toml").write_text(BAD_REGEX)
    daemon.start_expecting_failure()
    (line,) = lines_with(daemon.messages(), "cannot be loaded")
    assert line.split("] ", 1)[1].startswith(PARSERS[0]) and BAD_REGEX_WORDS[0] in line


def test_refused_reload_reaches_the_internal_log_naming_each_parser(tmp_path: Path) -> None:
    daemon = Daemon(tmp_path, to_stderr=False)
    try:
        daemon.start()
        (daemon.settings / "20-broken.toml").write_text(BAD_REGEX)
        daemon.reload()
        daemon.wait_for(lambda: len(lines_with(daemon.internal.read_text(), "cannot be reloaded")) == 2,
                        "two refused reloads in the internal log")
        errors = lines_with(daemon.internal.read_text(), "cannot be reloaded, keeping the one in use")
        assert [any(name in line for line in errors) for name in PARSERS] == [True, True]
        assert all(BAD_REGEX_WORDS[0] in line for line in errors), errors
        found = daemon.feed(1)
        assert found == expected_for(FIRST, found)
    finally:
        daemon.stop()


def test_fifo_in_the_settings_at_reload_neither_hangs_nor_loads(daemon: Daemon) -> None:
    daemon.start()
    os.mkfifo(daemon.settings / "15-fifo.toml")
    daemon.reload()
    daemon.wait_for(lambda: len(lines_with(daemon.messages(), "cannot be reloaded")) == 2, "two refused reloads")
    errors = lines_with(daemon.messages(), "cannot be reloaded")
    assert all("15-fifo.toml: cannot read the settings file: it is a FIFO, not a regular file" in e for e in errors)
    found = daemon.feed(1)
    assert found == expected_for(FIRST, found)
    assert daemon.ctl("stats").returncode == 0  # still answering


def test_reload_logs_counts_and_an_emptied_file(daemon: Daemon) -> None:
    daemon.start()
    (daemon.settings / "10-events.toml").write_text("# emptied by mistake\n")
    daemon.reload()
    daemon.wait_for(lambda: len(lines_with(daemon.messages(), "before the reload")) == 2, "two count lines")
    text = daemon.messages()
    for name, before in zip(PARSERS, (3, 3)):
        (count,) = [line for line in lines_with(text, "before the reload") if name in line]
        assert f"{name}: 0 enabled events of this message type" in count and f"(before the reload: {before})" in count
    (emptied,) = lines_with(text, "held events at the last load and holds none now")
    assert "10-events.toml" in emptied
    assert len(lines_with(text, "so this parser tags nothing")) == 2


def test_a_message_type_without_events_is_warned_at_start(daemon: Daemon) -> None:
    config = daemon.work / "syslog-ng.conf"
    config.write_text(config.read_text().replace('"message-type" "syslog"', '"message-type" "sylog"'))
    daemon.start()
    (line,) = lines_with(daemon.messages(), "so this parser tags nothing")
    assert ("orvik parser (message-type 'sylog', group-field 'PROGRAM'): no enabled event has message type "
            "'sylog', so this parser tags nothing (the catalogue's message types: 'audit', 'syslog')") in line


def test_a_reload_with_unchanged_settings_keeps_the_read_and_a_change_reads_again(daemon: Daemon) -> None:
    from syslog_ng_mod_orvik.status import read_status

    daemon.start()
    started = [entry.loaded for entry in read_status(daemon.status_file).parsers]
    # Both parsers tag with one read of the files.
    assert len(started) == 2 and len(set(started)) == 1
    time.sleep(1.1)  # the status names the second of the read
    daemon.reload()
    assert [entry.loaded for entry in read_status(daemon.status_file).parsers] == started
    found = daemon.feed(1)
    assert found == expected_for(FIRST, found)

    daemon.user_file.write_text(USER_CHANGES)
    daemon.reload()
    changed = [entry.loaded for entry in read_status(daemon.status_file).parsers]
    assert len(set(changed)) == 1 and changed != started
    found = daemon.feed(2)
    assert found == expected_for(AFTER_CHANGES, found)

    (daemon.settings / "20-broken.toml").write_text(BROKEN)
    for _reload in range(2):
        daemon.reload()
    errors = [line for line in daemon.messages().splitlines() if "cannot be reloaded" in line]
    assert len(errors) == 4 and len(set(error.split("]", 1)[-1] for error in errors)) == 2, daemon.messages()
    found = daemon.feed(3)
    assert found == expected_for(AFTER_CHANGES, found)
