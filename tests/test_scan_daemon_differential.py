"""orvik-events scan against a real syslog-ng 3.38 running the package's own configuration file.

The daemon reads a busy hour: audit records (RAW and ENRICHED) through the package's audit
source, and syslog lines with their priority through the local source it tags; it writes the
events log as the package configures it, and, from the same local source, /var/log/auth.log and
/var/log/syslog as Debian's stock syslog-ng.conf does (f_auth, f_syslog3, the default file
template).  scan reads the audit log and the two files the daemon wrote, and must tag every
message as the events log shows it: the same event, the same facility and level where the file
keeps them.  What the files do not keep is named: the facility and level of a syslog line
(given by the event, or by the file's name when it holds one facility), and the lines that
Debian's filters send to no file the test reads.
"""

from __future__ import annotations

import importlib.resources
import importlib.util
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
import tomllib
from collections import Counter
from pathlib import Path

import pytest

from support.activity import ACTIVITY
from support.syslog_ng import SEARCH_PATH, SYSLOG_NG, config_version, require_syslog_ng

ROOT = Path(__file__).resolve().parents[1]
SNIPPET = ROOT / "debian" / "syslog-ng" / "orvik-events.conf"
WAIT = 60.0
CATALOGUE = Path(str(importlib.resources.files("syslog_ng_mod_orvik") / "catalogue"))

CONFIG = """\
@version: @VERSION@
options { stats-freq(0); keep-hostname(yes); };
source s_local { file("@WORK@/local.in" follow-freq(1)); };
# Debian 12's stock filters and files.
filter f_dbg { level(debug); };
filter f_auth { facility(auth, authpriv) and not filter(f_dbg); };
filter f_kern { facility(kern) and not filter(f_dbg); };
filter f_syslog3 { not facility(auth, authpriv, mail) and not filter(f_dbg); };
destination d_auth { file("@WORK@/auth.log"); };
destination d_kern { file("@WORK@/kern.log"); };
destination d_syslog { file("@WORK@/syslog"); };
log { source(s_local); filter(f_auth); destination(d_auth); };
log { source(s_local); filter(f_kern); destination(d_kern); };
log { source(s_local); filter(f_syslog3); destination(d_syslog); };
@define orvik-events-options "audit-log('@WORK@/audit.log') events-log('@WORK@/events.log') local-source(s_local) events-log-format('json')"
@include "@SNIPPET@"
"""

ENRICHMENT = '\x1dARCH=x86_64 SYSCALL=openat AUID="alice" UID="root" GID="root" EUID="root"'
# The last record of each input: once the events log shows them, the daemon has read the rest.
LAST_AUDIT = ('type=SYSCALL msg=audit(1766569999.999:99999): arch=c000003e syscall=257 success=yes exit=3 '
              'a0=ffffff9c a1=7ffd1c2e3a10 a2=241 a3=1b6 items=2 ppid=1 pid=2 auid=1000 uid=0 gid=0 euid=0 '
              'suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="vi" exe="/usr/bin/vi" subj=unconfined '
              'key="etc-write"')
STAMP = re.compile(r"([A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} )\S+ (.*)")
LAST_SYSLOG = "<38>Dec 24 11:59:59 web1 sshd[9999]: Failed password for root from 192.0.2.99 port 22 ssh2"


def _packaged() -> tuple[list[str], list[str]]:
    audit: list[str] = []
    syslog: list[str] = []
    for path in sorted(CATALOGUE.glob("*.toml")):
        for settings in tomllib.loads(path.read_text(encoding="utf-8")).values():
            lines = [line for kind in ("examples", "counter-examples")
                     for line in settings.get(kind, []) if isinstance(line, str)]
            (audit if settings.get("message-type") == "audit" else syslog).extend(lines)
    return audit, syslog


def busy_hour(rng: random.Random) -> tuple[list[str], list[str]]:
    """(audit records, syslog lines with <PRI>): the catalogue's own lines, traced events and
    background noise, shuffled, each under several priorities."""
    audit, syslog = _packaged()
    audit = audit + [line for _, lines in ACTIVITY.values() for line in lines]
    # The daemon joins the records of one stamp into one event: the ENRICHED copies get stamps of their own.
    audit = audit + [re.sub(r":(\d+)\)", lambda m: f":{int(m[1]) + 500000})", line, count=1) + ENRICHMENT
                     for line in audit if line.startswith("type=SYSCALL")]
    bodies = [line[line.index(">") + 1:] for line in syslog if line.startswith("<")]
    noise = ["Dec 24 11:{m:02d}:{s:02d} web1 CRON[{p}]: (root) CMD (run-parts /etc/cron.hourly)",
             "Dec 24 11:{m:02d}:{s:02d} web1 systemd[1]: Started session-{p}.scope - Session {p} of User alice.",
             "Dec 24 11:{m:02d}:{s:02d} web1 postfix/smtpd[{p}]: connect from unknown[192.0.2.{s}]",
             "Dec 24 11:{m:02d}:{s:02d} web1 kernel: [ {p}.000001] audit: type=1400 apparmor=\"DENIED\"",
             "Dec 24 11:{m:02d}:{s:02d} web1 sshd[{p}]: pam_unix(sshd:session): session opened for user alice"]
    for n in range(300):
        bodies.append(rng.choice(noise).format(m=n // 60, s=n % 60, p=1000 + n))
    # auth, authpriv, user, daemon, kern, local0, mail, cron; each line twice, debug among the levels.
    facilities = [4, 10, 1, 3, 0, 16, 2, 9]
    lines = []
    for body in (body for body in bodies for _ in range(2)):
        stamp = STAMP.match(body)
        if stamp is None:
            continue
        # A host name of its own: each line is one message of the events log.
        host = f"h{len(lines)}"
        lines.append(f"<{rng.choice(facilities) * 8 + rng.choice([2, 3, 4, 5, 6, 6, 7])}>{stamp[1]}{host} {stamp[2]}")
    rng.shuffle(audit)
    rng.shuffle(lines)
    return audit + [LAST_AUDIT], lines + [LAST_SYSLOG]


def installed_package() -> Path:
    spec = importlib.util.find_spec("syslog_ng_mod_orvik")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


Answer = tuple[str, str]  # event, facility.level


def _events_log(path: Path) -> dict[tuple[str, str], list[Answer]]:
    """(host, text) -> (event, facility.level) of each line of the events log (one JSON object a
    line) with them; the text of an audit event is its SYSCALL record, a syslog line's its header
    and message."""
    found: dict[tuple[str, str], list[Answer]] = {}
    for line in path.read_text(encoding="utf-8", errors="surrogateescape").split("\n")[:-1]:
        tagged = json.loads(line)
        program, pid = tagged.get("program", ""), tagged.get("pid", "")
        header = "" if "type" in tagged or not program else f"{program}[{pid}]: " if pid else f"{program}: "
        found.setdefault((tagged["host"], header + tagged["message"]), []).append(
            (tagged["event"], f"{tagged['facility']}.{tagged['level']}"))
    return found


def _audit_part(log: dict[tuple[str, str], list[Answer]], audit: bool) -> Counter[tuple[str, str, str, str]]:
    return Counter((host, text, *answer) for (host, text), answers in log.items() for answer in answers
                   if text.startswith(("type=", "node=")) == audit)


@pytest.fixture(scope="module")
def daemon_run(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder with what the daemon read (audit.log, local.in) and wrote (events.log, auth.log,
    syslog)."""
    require_syslog_ng()
    work = tmp_path_factory.mktemp("scan-differential")
    pylib = work / "pylib"
    pylib.mkdir()
    (pylib / "syslog_ng_mod_orvik").symlink_to(installed_package(), target_is_directory=True)
    audit, syslog = busy_hour(random.Random(20))
    (work / "audit.log").write_text("".join(line + "\n" for line in audit), encoding="utf-8")
    (work / "local.in").write_text("".join(line + "\n" for line in syslog), encoding="utf-8")
    (work / "syslog-ng.conf").write_text(CONFIG.replace("@WORK@", str(work)).replace("@SNIPPET@", str(SNIPPET))
                                          .replace("@VERSION@", config_version()))
    (work / "user.conf").touch()
    env = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(pylib), "PYTHONDONTWRITEBYTECODE": "1",
           "ORVIK_EVENT_SETTINGS_DIR": str(CATALOGUE), "ORVIK_SYSLOG_CONF": str(work / "user.conf"),
           "ORVIK_LOCAL_SETTINGS_DIR": "", "ORVIK_STATE_DIR": str(work / "state"),
           "ORVIK_STATUS_FILE": str(work / "status.json")}
    assert SYSLOG_NG is not None
    with (work / "syslog-ng.log").open("wb") as log:
        process = subprocess.Popen(
            [SYSLOG_NG, "-F", "-e", "--no-caps", "-f", str(work / "syslog-ng.conf"),
             f"--persist-file={work / 'persist'}", f"--pidfile={work / 'pid'}", f"--control={work / 'ctl'}"],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    events = work / "events.log"

    def through() -> bool:
        text = events.read_text(errors="replace") if events.exists() else ""
        auth = (work / "auth.log").read_text(errors="replace") if (work / "auth.log").exists() else ""
        return json.dumps(LAST_AUDIT)[1:-1] in text and LAST_SYSLOG.split("]: ", 1)[1] in text and "9999" in auth

    try:
        deadline = time.monotonic() + WAIT
        while not through():
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.fail("syslog-ng did not pass every line:\n" + (work / "syslog-ng.log").read_text())
            time.sleep(0.1)
        time.sleep(0.3)  # the other file's last line
    finally:
        process.terminate()
        process.wait(timeout=WAIT)
    return work


def scan(work: Path, *words: str) -> tuple[int, list[dict[str, object]], str]:
    result = subprocess.run(
        [sys.executable, "-m", "syslog_ng_mod_orvik", "scan", "--settings-dir", str(CATALOGUE), "--user-config", "",
         "--tagged", "--json", *words],
        capture_output=True, text=True, cwd=work, timeout=WAIT,
        env={**os.environ, "ORVIK_LOCAL_SETTINGS_DIR": ""})
    return result.returncode, [json.loads(line) for line in result.stdout.splitlines()], result.stderr


def _scanned(found: list[dict[str, object]]) -> Counter[tuple[str, str, str, str]]:
    return Counter((str(m["host"]), str(m["message"]), str(m["event"]), f"{m['facility'] or '?'}.{m['level'] or '?'}")
                   for m in found)


def test_audit_records_are_tagged_as_the_daemon_tags_them(daemon_run: Path) -> None:
    daemon = _audit_part(_events_log(daemon_run / "events.log"), True)
    code, found, _ = scan(daemon_run, "audit.log")
    assert code == 0
    # Records keep every field the daemon read, RAW or ENRICHED: nothing is unknown.
    assert all(m["facility"] and m["level"] for m in found)
    assert any("\x1d" in str(m["message"]) for m in found)
    assert _scanned(found) == daemon


def test_lines_with_their_priority_are_tagged_as_the_daemon_tags_them(daemon_run: Path) -> None:
    daemon = _audit_part(_events_log(daemon_run / "events.log"), False)
    code, found, _ = scan(daemon_run, "local.in")
    assert code == 0
    assert _scanned(found) == daemon


def _pri(line: str) -> int:
    return int(line[1:line.index(">")])


def _key(line: str) -> tuple[str, str]:
    """(host, header and message) of a line with <PRI>, as the events log writes them."""
    match = STAMP.match(line[line.index(">") + 1:])
    assert match is not None
    rest = line[line.index(">") + 1 + len(match[1]):]
    host, text = rest.split(" ", 1)
    return host, text


def _in_debian_files(line: str) -> bool:
    # f_auth and f_syslog3: no debug line, and mail's go to mail.log, not read here.
    return _pri(line) & 7 != 7 and _pri(line) >> 3 != 2


def test_debian_files_tag_what_the_daemon_tagged_where_they_keep_it(daemon_run: Path) -> None:
    code, found, stderr = scan(daemon_run, "auth.log", "kern.log", "syslog")
    assert code == 0
    log = _events_log(daemon_run / "events.log")
    lines = (daemon_run / "local.in").read_text().splitlines()
    # Message by message: the event the daemon tagged it with, and its facility and level where
    # the file tells them; None where the file does not keep them and the event does not set them.
    not_kept: Counter[str] = Counter()
    for message in found:
        (event, priority), = log[(str(message["host"]), str(message["message"]))]
        facility, level = priority.split(".")
        assert message["event"] == event
        assert message["facility"] in (facility, None) and message["level"] in (level, None)
        not_kept.update(what for what in ("facility", "level") if message[what] is None)
    # The packaged events set both, so every tagged message leaves with a known priority.
    assert not_kept == Counter()
    # Each message the daemon tagged and Debian's filters put in a file, scan tags from the file.
    tagged = {_key(line) for line in lines if _key(line) in log}
    kept = {_key(line) for line in lines if _in_debian_files(line)}
    assert {(str(m["host"]), str(m["message"])) for m in found} == tagged & kept
    # /var/log/syslog holds kern's lines too, but does not say they are kern's: the kernel
    # events, which read the facility, leave its kernel lines undecided (tagged if kern), those
    # the daemon tagged among them; kern.log says it, and they are tagged from there.
    kernel = [m for m in found if m["input"] == "kern.log"]
    assert kernel and all(str(m["event"]).startswith("kernel-") for m in kernel)
    summary = json.loads(subprocess.run(
        [sys.executable, "-m", "syslog_ng_mod_orvik", "scan", "--settings-dir", str(CATALOGUE), "--user-config", "",
         "--json", "syslog"], capture_output=True, text=True, cwd=daemon_run, timeout=WAIT,
        env={**os.environ, "ORVIK_LOCAL_SETTINGS_DIR": ""}).stdout)
    undecided = {event: t["messages"] for event, t in summary["undecided"].items()}
    assert all(event.startswith("kernel-") for event in undecided)
    assert all(undecided.get(event, 0) >= n for event, n in Counter(str(m["event"]) for m in kernel).items())
    assert all(t["would-tag-as"] == ["kern"] for t in summary["undecided"].values())
    # What the files do not keep at all: debug lines and mail's, tagged by the daemon all the same.
    assert tagged - kept
    # The facility an event reads is said once, with what it was taken as.
    assert stderr.count("sshd-failed-password reads") == 1
    assert ("auth.log: file lines do not keep the facility sshd-failed-password reads (FACILITY): taken as "
            "auth or authpriv, as Debian's syslog-ng.conf writes to auth.log (--facility NAME says which)") in stderr


def test_a_file_of_no_known_name_leaves_the_facility_open(daemon_run: Path, tmp_path: Path) -> None:
    # auth.log's lines under another name: the sshd and sudo events read the facility.
    shutil.copy(daemon_run / "auth.log", tmp_path / "old-auth")
    code, found, stderr = scan(tmp_path, "old-auth")
    assert code == 1 and found == []
    assert "taken as each facility, in turn: the file name does not tell (--facility NAME says which)" in stderr
    code, found, _ = scan(tmp_path, "--facility", "authpriv", "old-auth")
    _, found_auth, _ = scan(daemon_run, "auth.log")
    assert code == 0 and found_auth and _scanned(found) == _scanned(found_auth)
