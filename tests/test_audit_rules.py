"""The audit rules file that `orvik-events audit-rules` prints, its order, and `--diff`."""

from __future__ import annotations

import io
import os
import textwrap
from pathlib import Path
from typing import Any

import pytest

from syslog_ng_mod_orvik import cli
from syslog_ng_mod_orvik.audit_rules import (
    HEADER, audit_rules_text, diff_rules, misordered, normalise, ordered_rules, overlaps, parse_rule,
)
from syslog_ng_mod_orvik.cli.commands import check
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import SETTINGS_DIR_VARIABLE, USER_FILE_VARIABLE

EXEC = "-a always,exit -F arch=b64 -S execve -k exec"
ETC = "-a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -k etc-write"
DIRS = {"/tmp", "/etc", "/etc/sudoers.d"}


def is_dir(path: str) -> bool:
    return path in DIRS


def test_each_enabled_rule_once_with_its_events_narrow_rules_first() -> None:
    catalogue: dict[str, dict[str, Any]] = {
        "etc-write": {"enabled": "1", "message-audit-rules": ETC},
        "off": {"enabled": "0", "message-audit-rules": "-w /tmp -p x -k off"},
        "exec-tmp": {"enabled": "1", "message-audit-rules": [EXEC, "  ", "-w /tmp -p x -k tmp"]},
        "exec-root": {"enabled": "1", "message-audit-rules": [EXEC, ETC]},
        "no-rules": {"enabled": "1"},
        "identity": {"enabled": "1", "message-audit-rules": ["-w /etc/passwd -p wa -k identity",
                                                            "-w /etc/shadow -p wa -k identity"]},
    }
    # The watches take records the broader rules after them would otherwise take.
    assert audit_rules_text(catalogue, is_dir, compat=None) == HEADER + (
        "\n# exec-tmp\n-w /tmp -p x -k tmp\n"
        f"\n# exec-tmp, exec-root\n{EXEC}\n"
        "\n# identity\n-w /etc/passwd -p wa -k identity\n-w /etc/shadow -p wa -k identity\n"
        f"\n# etc-write, exec-root\n{ETC}\n"
    )


def test_no_enabled_rules_gives_the_header_alone() -> None:
    assert audit_rules_text({"e": {"enabled": "yes", "message-audit-rules": EXEC}}) == HEADER
    assert audit_rules_text({}) == HEADER


SETUID = "-a always,exit -F arch=b64 -S execve -F euid=0 -F uid!=0 -k setuid"
TMP_EXEC = "-a always,exit -F arch=b64 -S execve -F dir=/tmp -k exec-tmp"
SHADOW_READ = "-a always,exit -F arch=b64 -S openat -F path=/etc/shadow -F perm=r -k shadow-read"
MODULES = "-a always,exit -F arch=b64 -S init_module -S finit_module -k modules"


@pytest.mark.parametrize(("rules", "expected"), [
    # A watch on a file under another rule's dir=.
    ([ETC, "-w /etc/passwd -p wa -k identity"], ["-w /etc/passwd -p wa -k identity", ETC]),
    # A directory watch under it.
    ([ETC, "-w /etc/sudoers.d -p wa -k identity"], ["-w /etc/sudoers.d -p wa -k identity", ETC]),
    # The same calls over a narrower filter.
    ([EXEC, SETUID], [SETUID, EXEC]),
    # A narrower place that asks for all the broader rule asks there.
    ([SETUID, TMP_EXEC], [TMP_EXEC, SETUID]),
    # Nothing shared, or shared by the same key: catalogue order.
    ([EXEC, MODULES, ETC], [EXEC, MODULES, ETC]),
    ([ETC, "-w /etc/passwd -p wa -k etc-write"], [ETC, "-w /etc/passwd -p wa -k etc-write"]),
    # Reads are not writes: the read rule does not go before the write rule.
    ([ETC, "-a always,exit -F arch=b64 -S openat -F path=/etc/hosts -F perm=r -k hosts"],
     [ETC, "-a always,exit -F arch=b64 -S openat -F path=/etc/hosts -F perm=r -k hosts"]),
])
def test_rules_are_ordered_so_each_key_keeps_its_records(rules: list[str], expected: list[str]) -> None:
    assert ordered_rules(rules, is_dir) == expected


def events(**rules: str | list[str]) -> dict[str, dict[str, object]]:
    return {event_id: {"enabled": "1", "message-audit-rules": value} for event_id, value in rules.items()}


def test_rules_sharing_records_in_part_are_named() -> None:
    found = overlaps(events(identity="-w /etc/shadow -p wa -k identity", reads=SHADOW_READ,
                            modules=MODULES), is_dir)
    # O_RDWR opens of /etc/shadow match both, and neither rule covers the other.
    assert [(o.first_event, o.second_event) for o in found] == [("identity", "reads")]
    assert found[0].first_rule == "-w /etc/shadow -p wa -k identity" and found[0].second_rule == SHADOW_READ
    # A read rule under a write rule's dir=: O_RDWR opens again.
    hosts = "-a always,exit -F arch=b64 -S openat -F path=/etc/hosts -F perm=r -k hosts"
    assert [(o.first_event, o.second_event) for o in overlaps(events(etc=ETC, hosts=hosts), is_dir)] == [
        ("etc", "hosts")]


@pytest.mark.parametrize("rules", [
    {"etc": ETC, "identity": "-w /etc/passwd -p wa -k identity"},  # settled by order
    {"all": EXEC, "setuid": SETUID},
    {"etc": ETC, "modules": MODULES},
    {"root": SETUID, "user": "-a always,exit -F arch=b64 -S execve -F euid=1000 -k user"},  # euid differs
    {"etc": ETC, "also-etc": ETC.replace("perm=wa", "perm=w")},  # one key
])
def test_rules_an_order_settles_are_not_named(rules: dict[str, str]) -> None:
    assert overlaps(events(**rules), is_dir) == []


def test_the_same_records_under_two_keys_are_named() -> None:
    found = overlaps(events(a=EXEC, b=EXEC.replace("-k exec", "-k other")), is_dir)
    assert [(o.first_event, o.second_event) for o in found] == [("a", "b")]


@pytest.mark.parametrize(("rule", "listed"), [
    ("-w /etc/passwd -p wa -k identity", "-a always,exit -F path=/etc/passwd -F perm=wa -F key=identity"),
    ("-w /etc/sudoers.d/ -p aw -k identity", "-a always,exit -F dir=/etc/sudoers.d -F perm=wa -F key=identity"),
    ("-a exit,always -F arch=b64 -S rename -S openat -F dir=/etc -F perm=wa -k etc-write",
     "-a always,exit -F arch=b64 -S openat,rename -F dir=/etc -F perm=wa -F key=etc-write"),
    ("-a always,exit -F arch=b64 -S openat,rename -F dir=/etc -F perm=wa -F key=etc-write",
     "-a always,exit -F arch=b64 -S openat,rename -F dir=/etc -F perm=wa -F key=etc-write"),
    ("-a always,exit -F arch=b64 -S execve -F auid>=1000 -F auid!=unset -k x",
     "-a always,exit -F arch=b64 -S execve -F auid>=1000 -F auid!=-1 -F key=x"),
    ("-a always,exit -F arch=b64 -S execve -F auid!=4294967295 -k x",
     "-a always,exit -F arch=b64 -S execve -F auid!=-1 -F key=x"),
])
def test_rules_are_normalised_as_auditctl_lists_them(rule: str, listed: str) -> None:
    numbers = {"openat": 257, "rename": 82}
    # auditctl lists the calls of a rule in number order.
    expected = listed.replace("-S openat,rename", "-S rename,openat")
    assert normalise(rule, is_dir, numbers.get) == expected
    assert normalise(expected, is_dir, numbers.get) == expected


def test_unreadable_rules_are_compared_as_written() -> None:
    assert normalise("-a  always,exit   -X bogus") == "-a always,exit -X bogus"
    with pytest.raises(ValueError):
        parse_rule("-F arch=b64")


def test_diff_names_missing_and_extra_rules() -> None:
    needed = ["-w /etc/passwd -p wa -k identity", ETC, EXEC]
    in_force = ["-a always,exit -F path=/etc/passwd -F perm=wa -F key=identity",
                "-a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -F key=etc-write",
                "-a always,exit -F arch=b64 -S openat -F dir=/usr/local/etc -F perm=wa -F key=etc-write"]
    assert diff_rules(needed, in_force, is_dir) == (
        ["-a always,exit -F arch=b64 -S execve -F key=exec"],
        ["-a always,exit -F arch=b64 -S openat -F dir=/usr/local/etc -F perm=wa -F key=etc-write"],
    )


def test_rules_in_force_in_a_shadowing_order_are_named() -> None:
    watch = "-w /etc/passwd -p wa -k identity"
    assert misordered([ETC, EXEC, watch], is_dir) == [
        ("-a always,exit -F path=/etc/passwd -F perm=wa -F key=identity",
         "-a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -F key=etc-write")]
    assert misordered([watch, ETC, EXEC, "-a always,exit -X bogus"], is_dir) == []


# --------------------------------------------------------------------------- through the command

EVENTS = """\
["etc-write"]
enabled = true
message-type = "audit"
message-group-values = "etc-write"
message-audit-rules = "-a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -k etc-write"
filter-values = { ".auditd.key" = "etc-write" }

["exec-root"]
enabled = true
message-type = "audit"
message-group-values = "exec-root"
message-audit-rules = "-a always,exit -F arch=b64 -S execve -F euid=0 -k exec-root"
filter-values = { ".auditd.key" = "exec-root" }

["exec-tmp"]
enabled = true
message-type = "audit"
message-group-values = "exec-tmp"
message-audit-rules = "-a always,exit -F arch=b64 -S execve -F dir=/tmp -F auid>=1000 -k exec-tmp"
filter-values = { ".auditd.key" = "exec-tmp" }
"""


@pytest.fixture
def settings(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    folder = tmp_path / "settings"
    folder.mkdir()
    (folder / "10-audit.toml").write_text(EVENTS)
    (tmp_path / "user.conf").touch()
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(folder))
    monkeypatch.setenv(USER_FILE_VARIABLE, str(tmp_path / "user.conf"))
    return folder


def test_check_warns_of_a_shadowing_rule_naming_both_events(settings: Path) -> None:
    out = io.StringIO()
    assert check.run(cli.build_parser().parse_args(["check"]), out) == 1
    # A root exec from /tmp by a user matches both rules; neither covers the other.
    warnings = [line for line in out.getvalue().splitlines() if ": warning: " in line]
    assert len(warnings) == 1, out.getvalue()
    assert warnings[0].startswith(f"{settings / '10-audit.toml'}:")
    assert "exec-root" in warnings[0] and "exec-tmp" in warnings[0] and "-F dir=/tmp" in warnings[0]


@pytest.mark.parametrize("from_stdin", [False, True])
def test_audit_rules_diff_against_auditctl_listing(settings: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                   capsys: pytest.CaptureFixture[str], from_stdin: bool) -> None:
    # The events' arch=b64 rules and their arch=b32 twins are needed; one twin is in force.
    listing = textwrap.dedent("""\
        -a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -F key=etc-write
        -a always,exit -F arch=b32 -S openat -F dir=/etc -F perm=wa -F key=etc-write
        -a always,exit -F arch=b64 -S execve -F euid=0 -F key=exec-root
        -w /etc/hosts -p wa -k hosts
    """)
    if from_stdin:
        monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(listing.encode())))
        source = "-"
    else:
        (tmp_path / "in-force").write_text(listing)
        source = str(tmp_path / "in-force")
    assert cli.main(["audit-rules", "--diff", source]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "missing: -a always,exit -F arch=b32 -S execve -F euid=0 -F key=exec-root",
        "missing: -a always,exit -F arch=b64 -S execve -F dir=/tmp -F auid>=1000 -F key=exec-tmp",
        "missing: -a always,exit -F arch=b32 -S execve -F dir=/tmp -F auid>=1000 -F key=exec-tmp",
        "extra: -a always,exit -F path=/etc/hosts -F perm=wa -F key=hosts",
        "order: -a always,exit -F path=/etc/hosts -F perm=wa -F key=hosts must come before "
        "-a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -F key=etc-write",
        "order: -a always,exit -F path=/etc/hosts -F perm=wa -F key=hosts must come before "
        "-a always,exit -F arch=b32 -S openat -F dir=/etc -F perm=wa -F key=etc-write",
        "6 rules needed, 4 in force: 3 missing, 1 extra",
    ]


def test_audit_rules_diff_clean_and_unreadable(settings: Path, tmp_path: Path,
                                               capsys: pytest.CaptureFixture[str]) -> None:
    rules = tmp_path / "rules"
    assert cli.main(["audit-rules"]) == 0
    rules.write_text(capsys.readouterr().out)
    assert cli.main(["audit-rules", "--diff", str(rules)]) == 0
    # Each rule and its arch=b32 twin.
    assert capsys.readouterr().out == "6 rules needed, 6 in force: 0 missing, 0 extra\n"
    assert cli.main(["audit-rules", "--diff", str(tmp_path / "absent")]) == 2
    assert "absent" in capsys.readouterr().err


@pytest.mark.parametrize("source", ["/dev/zero", "fifo", "huge", "-"])
def test_audit_rules_diff_reads_no_endless_or_huge_listing(settings: Path, tmp_path: Path, source: str,
                                                           monkeypatch: pytest.MonkeyPatch,
                                                           request: pytest.FixtureRequest,
                                                           capsys: pytest.CaptureFixture[str]) -> None:
    if source == "fifo":
        os.mkfifo(tmp_path / "fifo")  # no writer: opening it must not wait for one
        source = str(tmp_path / "fifo")
    elif source == "huge":
        with open(tmp_path / "huge", "wb") as huge:
            huge.truncate(17 * 2**20)
        source = str(tmp_path / "huge")
    elif source == "-":
        zeros = io.TextIOWrapper(open("/dev/zero", "rb"))  # noqa: SIM115
        monkeypatch.setattr("sys.stdin", zeros)
        request.addfinalizer(zeros.close)
    assert cli.main(["audit-rules", "--diff", source]) == 2
    captured = capsys.readouterr()
    assert captured.out == "" and captured.err.count("\n") == 1
    assert captured.err.startswith(f"orvik-events: error: {source}: ")
    assert "not a regular file" in captured.err or "larger than 16 MiB" in captured.err
