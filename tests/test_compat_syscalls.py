"""32-bit calls on an x86_64 host: their table, the arch=b32 twins of the events' rules, and
32-bit records tagged like the 64-bit ones, through the parser and through `orvik-events match`,
while the catalogue's own conversion stays as it is."""

from __future__ import annotations

import io
import json
import re
import shutil
import subprocess
import tomllib
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
# The real syslog-ng with the package's snippet, run on the packaged examples among its busy hour.
from test_scan_daemon_differential import _events_log, daemon_run  # noqa: F401

from syslog_ng_mod_orvik import cli
from syslog_ng_mod_orvik.audit_rules import (
    HEADER, audit_rules_text, compat_rule, entry_problem, normalise, parse_rule,
)
from syslog_ng_mod_orvik.cli.commands import check
from syslog_ng_mod_orvik.compat_syscalls import CompatInterface, host_interface
from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import (
    LOCAL_DIR_VARIABLE, PACKAGED_SETTINGS_DIR, SETTINGS_DIR_VARIABLE, USER_FILE_VARIABLE, ModOrvikEventsLoader,
)
from syslog_ng_mod_orvik.loading import load_catalogue
from syslog_ng_mod_orvik.message_lines import audit_fields
from syslog_ng_mod_orvik.mod_orvik_matcher import Matcher, ParserBase
from syslog_ng_mod_orvik.parser import OrvikEventParser, build_matcher

HEADER_32 = Path("/usr/include/x86_64-linux-gnu/asm/unistd_32.h")
CONVERTOR = ModOrvikAuditConvertor()
I386 = host_interface()
pytestmark = pytest.mark.skipif(I386 is None, reason="a build without a 32-bit interface (not x86_64)")


def interface() -> CompatInterface:
    assert I386 is not None
    return I386


def record(arch: str, syscall: int, key: str = "etc-write", success: str = "yes", exe: str = "/opt/x/bin/tool",
           auid: int = 1000) -> str:
    return (f"type=SYSCALL msg=audit(1766565000.200:200): arch={arch} syscall={syscall} success={success} exit=0 "
            f"a0=ffffff9c a1=ffd1c2e3 a2=8241 a3=1b6 items=2 ppid=4200 pid=4242 auid={auid} uid=0 gid=0 euid=0 "
            f"suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm=\"tool\" exe=\"{exe}\" subj=unconfined "
            f"key=\"{key}\"")


B64, B32 = "c000003e", "40000003"

# (record, the packaged event that tags it or None)
RECORDS = [
    pytest.param(record(B64, 257), "etc-write", id="64-bit openat"),
    pytest.param(record(B32, 5), "etc-write", id="32-bit open"),
    pytest.param(record(B32, 295), "etc-write", id="32-bit openat"),
    pytest.param(record(B32, 8), "etc-write", id="32-bit creat"),
    pytest.param(record(B32, 212), "etc-write", id="32-bit chown32"),
    pytest.param(record(B32, 182), "etc-write", id="32-bit chown (16-bit ids)"),
    pytest.param(record(B32, 298), "etc-write", id="32-bit fchownat"),
    pytest.param(record(B32, 38), "etc-write", id="32-bit rename"),
    pytest.param(record(B32, 5, success="no"), None, id="32-bit open refused"),
    pytest.param(record(B32, 5, exe="/usr/bin/dpkg"), None, id="32-bit open by dpkg, excluded"),
    # The numbers of one table are not the calls of the other.
    pytest.param(record(B32, 257), None, id="32-bit 257 is no openat"),
    pytest.param(record(B64, 5), None, id="64-bit 5 is fstat"),
    pytest.param(record(B64, 212), None, id="64-bit 212 is no chown32"),
    pytest.param(record(B32, 197), None, id="32-bit fstat64"),
    pytest.param(record(B32, 102), None, id="32-bit socketcall"),
    pytest.param(record(B32, 9999), None, id="32-bit number of no call"),
    pytest.param(record(B32, 11, key="exec-tmp", exe="/tmp/.x/stage2"), "exec-from-tmp", id="32-bit execve"),
    pytest.param(record(B32, 11, key="setuid-exec").replace(" uid=0 ", " uid=1000 "), "setuid-exec",
                 id="32-bit execve of a set-user-id program"),
    pytest.param(record(B32, 128, key="kernel-modules"), "kernel-module-change", id="32-bit init_module"),
    pytest.param(record(B32, 5, key="identity"), "identity-change", id="32-bit open under a watch"),
]


# --------------------------------------------------------------------------- the table


@pytest.mark.skipif(not HEADER_32.exists(), reason="no x86 kernel headers here")
def test_the_32_bit_table_is_the_kernels() -> None:
    header = dict(re.findall(r"^#define __NR_(\w+) (\d+)$", HEADER_32.read_text(), re.M))
    table = CONVERTOR.compat_syscalls()
    assert {name: str(number) for name, number in table.items() if name in header} == header
    assert (CONVERTOR.compat_arch(), table["open"], table["chown32"], table["openat"]) == ("40000003", 5, 212, 295)


@pytest.mark.skipif(shutil.which("ausyscall") is None, reason="needs ausyscall from auditd")
def test_the_32_bit_names_are_the_audit_tools() -> None:
    dump = subprocess.run(["ausyscall", "i386", "--dump"], capture_output=True, text=True, check=True).stdout
    theirs = dict(line.split("\t") for line in dump.splitlines()[1:])
    # Where the kernel's name differs (sys_kexec_load), the audit tools' name is the one given.
    assert {number: CONVERTOR.compat_syscall_name(number) for number in theirs} == theirs


def test_the_catalogues_conversion_stays_64_bit() -> None:
    assert [CONVERTOR.convert_syscall(name) for name in ("open", "openat", "chown", "chown32", "socketcall")] == [
        "2", "257", "92", None, None]
    assert CONVERTOR.syscall_name("212") == "lookup_dcookie"


@pytest.mark.parametrize(("name32", "native"), [
    ("open", "open"), ("openat", "openat"), ("chown32", "chown"), ("chown", "chown"), ("lchown32", "lchown"),
    ("stat64", "stat"), ("fstatat64", "newfstatat"), ("_llseek", "lseek"), ("mmap2", "mmap"),
    ("futex_time64", "futex"), ("clock_gettime64", "clock_gettime"), ("setuid32", "setuid"),
    ("sys_kexec_load", "kexec_load"), ("socketcall", None), ("ipc", None),
])
def test_32_bit_calls_read_as_the_64_bit_call_of_the_same_effect(name32: str, native: str | None) -> None:
    assert interface().reads_as(name32) == native
    if native is not None:
        assert name32 in interface().calls_like(native) or CONVERTOR.compat_syscall_name(
            str(interface().number(name32))) in interface().calls_like(native)


# --------------------------------------------------------------------------- the rules

ETC = "-a always,exit -F arch=b64 -S open -S openat -S chown -S fchownat -F dir=/etc -F perm=wa -k etc-write"


@pytest.mark.parametrize(("rule", "twin"), [
    (ETC, "-a always,exit -F arch=b32 -S open -S openat -S chown -S chown32 -S fchownat -F dir=/etc -F perm=wa "
          "-k etc-write"),
    # A list stays a list; the words around are kept as written.
    ("-a exit,always -F arch=b64 -S stat,lseek -F auid>=1000 -F key=x",
     "-a exit,always -F arch=b32 -S oldstat,stat,stat64,lseek,_llseek -F auid>=1000 -F key=x"),
    # A 64-bit call the 32-bit interface lacks is left out; with none left, no twin.
    ("-a always,exit -F arch=b64 -S accept -S connect -k net", "-a always,exit -F arch=b32 -S connect -k net"),
    ("-a always,exit -F arch=b64 -S accept -k net", None),
    ("-a always,exit -F arch=b64 -S kexec_load -k kexec", "-a always,exit -F arch=b32 -S sys_kexec_load -k kexec"),
    # Watches and rules without arch=b64 and -S see both interfaces already, or are the admin's to write.
    ("-w /etc/passwd -p wa -k identity", None),
    ("-a always,exit -F arch=b32 -S open -k b32", None),
    ("-a always,exit -S openat -k any", None),
    ("-a always,exit -F arch=b64 -S all -k all", None),
    ("-a always,exit -F arch=b64 -F dir=/etc -F perm=wa -k etc", None),
    ("-a always,exit -F arch=b64 -X bogus", None),
])
def test_the_32_bit_twin_of_a_rule(rule: str, twin: str | None) -> None:
    assert compat_rule(rule, interface(), lambda path: path == "/etc") == twin


def test_each_rule_is_followed_by_its_twin_under_the_same_comment() -> None:
    catalogue: dict[str, dict[str, Any]] = {
        "etc-write": {"enabled": "1", "message-audit-rules": ETC},
        "identity": {"enabled": "1", "message-audit-rules": "-w /etc/passwd -p wa -k identity"},
        # The event gives the twin itself, written otherwise: not added twice.
        "exec": {"enabled": "1", "message-audit-rules": ["-a always,exit -F arch=b64 -S execve -k exec",
                                                        "-a always,exit -F arch=b32 -S execve -F key=exec"]},
    }
    twin = compat_rule(ETC, interface())
    assert audit_rules_text(catalogue, lambda path: path == "/etc", interface()) == HEADER + (
        "\n# identity\n-w /etc/passwd -p wa -k identity\n"
        f"\n# etc-write\n{ETC}\n{twin}\n"
        "\n# exec\n-a always,exit -F arch=b64 -S execve -k exec\n-a always,exit -F arch=b32 -S execve -F key=exec\n"
    )


@pytest.fixture(scope="module")
def packaged_rules() -> list[str]:
    events = ModOrvikEventsLoader.load_event_settings(settings_dir=PACKAGED_SETTINGS_DIR, user_file=None)
    text = audit_rules_text(events)
    return [line for line in text.splitlines() if line and not line.startswith("#")]


def test_the_packaged_rules_cover_both_interfaces(packaged_rules: list[str]) -> None:
    b64 = [n for n, rule in enumerate(packaged_rules) if "-F arch=b64" in rule]
    assert b64
    for n in b64:
        twin = packaged_rules[n + 1]
        assert twin == compat_rule(packaged_rules[n], interface()) and "-F arch=b32" in twin
        assert parse_rule(twin).keys == parse_rule(packaged_rules[n]).keys
    assert len(packaged_rules) == len([r for r in packaged_rules if "arch=" not in r]) + 2 * len(b64)
    etc = next(rule for rule in packaged_rules if "arch=b32" in rule and "etc-write" in rule)
    assert {"-S open", "-S openat", "-S creat", "-S chown", "-S chown32", "-S fchownat"} <= set(
        re.findall(r"-S \w+", etc))


@pytest.mark.skipif(shutil.which("ausyscall") is None, reason="needs ausyscall from auditd")
def test_the_twins_are_rules_auditctl_reads(packaged_rules: list[str]) -> None:
    for rule in (rule for rule in packaged_rules if "arch=b32" in rule):
        assert entry_problem(rule) is None
        parsed = parse_rule(rule)
        assert parsed.syscalls
        for name in sorted(parsed.syscalls):
            found = subprocess.run(["ausyscall", "i386", name, "--exact"], capture_output=True, text=True)
            assert found.returncode == 0 and found.stdout.strip() == str(interface().number(name)), name


def test_a_32_bit_rule_is_listed_in_32_bit_number_order() -> None:
    numbers = CONVERTOR.syscalls()
    # rename is 82 and creat 85 for 64-bit programs, 38 and 8 for 32-bit ones.
    assert normalise("-a always,exit -F arch=b64 -S creat -S rename -k w", syscall_number=numbers.get,
                     compat_number=interface().number) == "-a always,exit -F arch=b64 -S rename,creat -F key=w"
    assert normalise("-a always,exit -F arch=b32 -S rename -S creat -k w", syscall_number=numbers.get,
                     compat_number=interface().number) == "-a always,exit -F arch=b32 -S creat,rename -F key=w"


# --------------------------------------------------------------------------- tagging


@pytest.fixture(scope="module")
def packaged_matcher() -> Matcher:
    cat = load_catalogue(PACKAGED_SETTINGS_DIR, None, local_dir=None)
    return build_matcher(cat.events.get_event_groups("audit"), ".orvik.")


class DaemonMessage:
    """syslog-ng 4's message as the parser sees it: KeyError for a missing field."""

    def __init__(self, fields: dict[bytes, bytes]) -> None:
        self.fields = dict(fields)
        self.pri: int | None = None

    def __getitem__(self, key: bytes) -> bytes:
        return self.fields[key]

    def __setitem__(self, key: bytes, value: bytes) -> None:
        self.fields[key] = value

    def set_pri(self, pri: int) -> None:
        self.pri = pri


@pytest.mark.parametrize(("line", "event"), RECORDS)
def test_a_32_bit_record_is_tagged_like_the_64_bit_one(line: str, event: str | None,
                                                       packaged_matcher: Matcher) -> None:
    fields = audit_fields(line)
    found = packaged_matcher.match(fields, fields[b".auditd.key"])
    assert (found.event if found else None) == event
    # The daemon's path: the parser's native parse on the message itself.
    parser = ParserBase()
    parser.use(packaged_matcher, ".auditd.key")
    message = DaemonMessage(fields)
    assert parser.parse(message) is True
    assert message.fields.get(b".orvik.event") == (None if event is None else event.encode())
    # The record itself is not changed: the 32-bit number is only read as the 64-bit one.
    assert message.fields[b".auditd.syscall"] == fields[b".auditd.syscall"]


def test_the_parser_started_on_the_packaged_catalogue_tags_32_bit_records(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(PACKAGED_SETTINGS_DIR))
    monkeypatch.setenv(USER_FILE_VARIABLE, "")
    monkeypatch.setenv(LOCAL_DIR_VARIABLE, "")
    parser = OrvikEventParser()
    assert parser.init({"message_type": "audit", "group_field": ".auditd.key", "state_dir": str(tmp_path),
                        "status_file": str(tmp_path / "status.json")})
    try:
        tagged = []
        for line in (record(B32, 5), record(B32, 212), record(B32, 257)):
            message = DaemonMessage(audit_fields(line))
            parser.parse(message)
            tagged.append((message.fields.get(b".orvik.event"), message.pri))
        assert tagged == [(b"etc-write", 84), (b"etc-write", 84), (None, None)]
    finally:
        parser.deinit()


@pytest.mark.parametrize(("translation", "error"), [
    ("no", "must be (field, selector field, tables) or None"),
    ((".auditd.syscall", ".auditd.syscall", {}), "cannot select its own table"),
    ((b".auditd.syscall", ".auditd.arch", {}), "field names must be str"),
    ((".auditd.syscall", ".auditd.arch", {"40000003": {}}), "selector values must be bytes"),
    ((".auditd.syscall", ".auditd.arch", {b"40000003": {b"5": 2}}), "must be bytes"),
])
def test_a_translation_the_matcher_cannot_hold_is_refused(translation: Any, error: str) -> None:
    with pytest.raises(TypeError, match=re.escape(error)):
        Matcher({}, ".orvik.", None, None, translation)


def test_the_matcher_reads_the_field_through_the_table_the_selector_picks() -> None:
    event = {"event-id": "e", "filter-values": {"call": ["2"]}, "exclude-values": {"call": ["9"]}}
    matcher = Matcher({"g": [event]}, ".orvik.", translation=("call", "abi", {b"32": {b"5": b"2", b"7": b"9"}}))

    def tags(**fields: bytes) -> bool:
        return matcher.match({k.encode(): v for k, v in fields.items()}, b"g") is not None

    assert tags(abi=b"32", call=b"5") and tags(abi=b"64", call=b"2") and tags(call=b"2")
    # Excludes read the same value; a value the table lacks reads as empty, not as itself.
    assert not tags(abi=b"32", call=b"7") and not tags(abi=b"32", call=b"2") and not tags(abi=b"64", call=b"5")
    verdict = matcher.explain({b"abi": b"32", b"call": b"3"}, b"g")[0]
    assert (verdict.condition, verdict.seen) == ("filter-values", b"")


def test_a_large_group_is_dispatched_on_the_value_read() -> None:
    # Large enough that the matcher narrows the group by the field the events require.
    events = [{"event-id": f"e{n}", "filter-values": {"call": [str(n)]}} for n in range(40)]
    matcher = Matcher({"g": events}, ".orvik.", translation=("call", "abi", {b"32": {b"100": b"7", b"7": b"39"}}))
    found = [matcher.match({b"abi": abi, b"call": call}, b"g") for abi, call in
             ((b"32", b"100"), (b"32", b"7"), (b"64", b"7"), (b"32", b"5"))]
    assert [m.event if m else None for m in found] == ["e7", "e39", "e7", None]


# --------------------------------------------------------------------------- the tool


@pytest.fixture
def packaged_settings(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(PACKAGED_SETTINGS_DIR))
    monkeypatch.setenv(USER_FILE_VARIABLE, "")
    monkeypatch.setenv(LOCAL_DIR_VARIABLE, "")
    yield


@pytest.mark.parametrize(("line", "event"), RECORDS)
def test_orvik_events_match_tags_32_bit_records(line: str, event: str | None, packaged_settings: None,
                                                capsys: pytest.CaptureFixture[str]) -> None:
    status = cli.main(["match", "audit", "--json", "--line", line])
    answer = json.loads(capsys.readouterr().out)
    assert answer["event"] == event and status == (0 if event else 1)


def test_match_explains_a_32_bit_call_in_its_own_terms(packaged_settings: None,
                                                       capsys: pytest.CaptureFixture[str]) -> None:
    cli.main(["match", "audit", "--explain", "--line", record(B32, 197)])
    out = capsys.readouterr().out
    assert 'seen "5" (arch=40000003 syscall=197 is the 32-bit fstat64, read as the 64-bit fstat, 5)' in out
    cli.main(["match", "audit", "--explain", "--line", record(B32, 102)])
    assert 'seen "socketcall" (arch=40000003 syscall=102 is socketcall, which no 64-bit call does alone)' in (
        capsys.readouterr().out)


EVENTS = """\
[old-chown]
enabled = true
message-type = "audit"
message-group-values = "chown"
message-audit-rules = "-a always,exit -F arch=b64 -S chown -k chown"
filter-values = { ".auditd.key" = "chown", ".auditd.syscall" = ["chown32", "socketcall", "chown"] }
"""


def test_check_says_how_to_name_a_32_bit_call(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    folder = tmp_path / "settings"
    folder.mkdir()
    (folder / "10-audit.toml").write_text(EVENTS)
    monkeypatch.setenv(SETTINGS_DIR_VARIABLE, str(folder))
    monkeypatch.setenv(USER_FILE_VARIABLE, "")
    monkeypatch.setenv(LOCAL_DIR_VARIABLE, "")
    out = io.StringIO()
    assert check.run(cli.build_parser().parse_args(["check"]), out) == 1
    warnings = [line for line in out.getvalue().splitlines() if ": warning: " in line]
    place = f"{folder / '10-audit.toml'}:6: old-chown: filter-values: .auditd.syscall: warning: "
    assert warnings == [
        place + "chown32 is a call of the 32-bit interface, which filters name by the 64-bit call of the same "
                "effect: dropped; write chown, which 32-bit records of chown32 are read as",
        place + "socketcall is a call of the 32-bit interface that no 64-bit call does alone, so no syscall "
                "filter can name it: dropped",
    ]
    # As the catalogue has it: the two dropped, and chown (92) tags chown32 records too.
    cat = load_catalogue(folder, None, local_dir=None)
    (settings,) = cat.events.get_event_groups("audit")["chown"]
    assert settings["filter-values"][".auditd.syscall"] == ["92"]
    matcher = build_matcher(cat.events.get_event_groups("audit"), ".orvik.")
    fields = audit_fields(record(B32, 212, key="chown"))
    assert matcher.match(fields, b"chown") is not None


def test_syslog_ng_with_the_package_snippet_tags_the_32_bit_examples(daemon_run: Path) -> None:  # noqa: F811
    tagged: dict[str, set[str]] = {}
    for (_, text), answers in _events_log(daemon_run / "events.log").items():
        tagged.setdefault(text, set()).update(event for event, _ in answers)
    events = tomllib.loads((PACKAGED_SETTINGS_DIR / "10-audit.toml").read_text(encoding="utf-8"))
    checked = 0
    for event_id, settings in events.items():
        if not settings["enabled"]:
            continue
        for kind in ("examples", "counter-examples"):
            for line in settings.get(kind, []):
                if "arch=40000003" not in line:
                    continue
                checked += 1
                if kind == "examples":
                    assert tagged.get(line) == {event_id}, line
                else:
                    assert event_id not in tagged.get(line, set()), line
    assert checked >= 8
