"""Journal entries read by a real syslog-ng's systemd-journal() source and by scan's reader of
``journalctl -o json``, field by field.

The source reads only the host's own journal, so the test gives it one of its own: in a private
mount namespace, a fresh /run and /var/log/journal, a systemd-journald of its own keeping a
runtime journal there, entries written to its native socket (binary values, several lines,
missing and odd fields, a field given twice), then journalctl -o json of that journal, and
syslog-ng reading the same entries through systemd-journal().  Nothing outside the namespace is
touched.  Skipped where the namespace, journald or syslog-ng's journal module is not at hand.
"""

from __future__ import annotations

import base64
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from support.syslog_ng import SEARCH_PATH, SYSLOG_NG, config_version, require_syslog_ng
from syslog_ng_mod_orvik.journal_entries import entry_fields
from syslog_ng_mod_orvik.message_lines import installed_or_refusing_reading

JOURNALD = Path("/lib/systemd/systemd-journald")
Fields = dict[bytes, bytes]
WAIT = 30.0

# Each entry's fields as sent, ORVIK_TEST naming it.  Fields the daemon gives are compared.
ENTRIES: list[list[tuple[bytes, bytes]]] = [
    [(b"MESSAGE", b"Failed password for root from 192.0.2.7 port 22 ssh2"), (b"SYSLOG_IDENTIFIER", b"sshd"),
     (b"PRIORITY", b"4"), (b"SYSLOG_FACILITY", b"10"), (b"SYSLOG_PID", b"77")],
    # No SYSLOG_IDENTIFIER (PROGRAM from _COMM) nor SYSLOG_FACILITY (local0); several lines.
    [(b"MESSAGE", b"first line\nsecond line\n\tthird"), (b"PRIORITY", b"3")],
    # Bytes that are not printable UTF-8, a NUL among them; no PRIORITY (notice).
    [(b"MESSAGE", b"bin\x00ary \x1b[1mbold\x1b[0m \xff\xfe"), (b"SYSLOG_FACILITY", b"4"),
     (b"SYSLOG_IDENTIFIER", b"sudo")],
    # An empty SYSLOG_IDENTIFIER, and a facility and priority as atoi reads them.
    [(b"MESSAGE", b"odd"), (b"SYSLOG_IDENTIFIER", b""), (b"SYSLOG_FACILITY", b"abc"), (b"PRIORITY", b" 2x")],
    # A field given twice.
    [(b"MESSAGE", b"twice"), (b"SYSLOG_IDENTIFIER", b"one"), (b"SYSLOG_IDENTIFIER", b"two"), (b"PRIORITY", b"6"),
     (b"SYSLOG_FACILITY", b"3")],
    # No MESSAGE at all.
    [(b"SYSLOG_IDENTIFIER", b"quiet"), (b"PRIORITY", b"5")],
]
COMPARED = (b"MESSAGE", b"PROGRAM", b"PID", b"HOST", b"PRI", b"FACILITY", b"LEVEL", b"TRANSPORT", b".journald.MESSAGE",
            b".journald.SYSLOG_IDENTIFIER", b".journald.SYSLOG_PID", b".journald._COMM", b".journald.PRIORITY")

CONFIG = """\
@version: {version}
options {{ stats-freq(0); keep-hostname(yes); }};
source s {{ systemd-journal(); }};
destination d {{ file("{work}/daemon.out" template("${{.journald.ORVIK_TEST}}{columns}\\n")); }};
log {{ source(s); destination(d); }};
"""

# Run as root in a private mount namespace: journald, the entries, journalctl, then syslog-ng.
INNER = textwrap.dedent('''\
    import os, socket, struct, subprocess, sys, time, json
    work, journald, syslog_ng, entries = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    for where in ("/run", "/var/log/journal"):
        subprocess.run(["mount", "-t", "tmpfs", "none", where], check=True)
    os.makedirs("/run/systemd/journald.conf.d")
    with open("/run/systemd/journald.conf.d/orvik-test.conf", "w") as conf:
        conf.write("[Journal]\\nStorage=volatile\\nReadKMsg=no\\nForwardToSyslog=no\\nForwardToWall=no\\n"
                   "ForwardToConsole=no\\nForwardToKMsg=no\\nRateLimitBurst=0\\n")
    log = open(os.path.join(work, "journald.log"), "wb")
    daemon = subprocess.Popen([journald], stdout=log, stderr=log)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists("/run/systemd/journal/socket"):
            if time.monotonic() > deadline or daemon.poll() is not None:
                sys.exit("no journald of our own here")
            time.sleep(0.05)
        out = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        for number, entry in enumerate(entries):
            data = b"ORVIK_TEST=%d\\n" % number
            for name, value in entry:
                name, value = bytes.fromhex(name), bytes.fromhex(value)
                data += name + b"\\n" + struct.pack("<Q", len(value)) + value + b"\\n"
            out.sendto(data, "/run/systemd/journal/socket")
        deadline = time.monotonic() + 10
        while True:
            listed = subprocess.run(["journalctl", "--directory=/run/log/journal", "-o", "json", "--all",
                                     "ORVIK_TEST=%d" % (len(entries) - 1)], capture_output=True)
            if listed.stdout.strip() or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        with open(os.path.join(work, "journal.json"), "wb") as dump:
            subprocess.run(["journalctl", "--directory=/run/log/journal", "-o", "json", "--all"], stdout=dump,
                           check=True)
        ng = subprocess.Popen([syslog_ng, "-F", "--no-caps", "-f", os.path.join(work, "syslog-ng.conf"),
                               "--persist-file=" + os.path.join(work, "persist"),
                               "--pidfile=" + os.path.join(work, "pid"), "--control=" + os.path.join(work, "ctl")],
                              stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        result = os.path.join(work, "daemon.out")
        while time.monotonic() < deadline:
            if os.path.exists(result) and open(result, "rb").read().count(b"\\n") >= len(entries):
                lines = [l.split(b" ", 1)[0] for l in open(result, "rb").read().splitlines()]
                if str(len(entries) - 1).encode() in lines:
                    break
            time.sleep(0.1)
        time.sleep(0.3)
        ng.terminate()
        ng.wait(timeout=10)
    finally:
        daemon.terminate()
        daemon.wait(timeout=10)
''')


def _column(name: bytes) -> str:
    return f" $(base64-encode ${{{name.decode()}}})"


@pytest.fixture(scope="module")
def both(tmp_path_factory: pytest.TempPathFactory) -> tuple[dict[str, Fields], dict[str, Fields]]:
    """(what the daemon gave, what scan read) by entry number."""
    require_syslog_ng()
    unshare, journalctl = shutil.which("unshare", path=SEARCH_PATH), shutil.which("journalctl", path=SEARCH_PATH)
    if os.geteuid() != 0 or unshare is None or journalctl is None or not JOURNALD.exists():
        pytest.skip("needs root, unshare, journalctl and systemd-journald for a journal of the test's own")
    assert SYSLOG_NG is not None
    work = tmp_path_factory.mktemp("journal-differential")
    (work / "syslog-ng.conf").write_text(CONFIG.format(version=config_version(), work=work,
                                                       columns="".join(_column(name) for name in COMPARED)))
    entries = json.dumps([[(name.hex(), value.hex()) for name, value in entry] for entry in ENTRIES])
    run = subprocess.run([unshare, "-m", "--propagation", "private", sys.executable, "-c", INNER, str(work),
                          str(JOURNALD), SYSLOG_NG, entries], capture_output=True, timeout=120,
                         env={"PATH": SEARCH_PATH, "LANG": "C.UTF-8"})
    logs = (work / "journald.log").read_text(errors="replace") if (work / "journald.log").exists() else ""
    said = run.stderr.decode(errors="replace")
    if run.returncode != 0 and ("mount" in said or "unshare" in said or "no journald of our own" in said):
        pytest.skip(f"no journal of the test's own here: {said[-300:]}")
    assert run.returncode == 0, said + logs
    if not (work / "daemon.out").exists() and ("journal" in logs or "plugin" in logs.lower()):
        pytest.skip(f"syslog-ng cannot read the journal here: {logs[-300:]}")
    daemon: dict[str, Fields] = {}
    for line in (work / "daemon.out").read_bytes().splitlines():
        number, *columns = line.split(b" ")
        daemon[number.decode()] = {name: base64.b64decode(column) for name, column in zip(COMPARED, columns)}
    reading = installed_or_refusing_reading(None)
    scanned: dict[str, Fields] = {}
    for line in (work / "journal.json").read_bytes().splitlines():
        entry = entry_fields(line, b"local-host", reading)
        assert entry is not None, line
        number = entry.fields.get(b".journald.ORVIK_TEST")
        if number is not None:
            scanned[number.decode()] = entry.fields
    return daemon, scanned


@pytest.mark.parametrize("number", [str(n) for n in range(len(ENTRIES))])
def test_each_entry_gets_the_daemons_fields(both, number: str) -> None:
    daemon, scanned = both
    assert number in daemon and number in scanned
    # A field the daemon leaves out reads as empty there.
    assert {name: scanned[number].get(name, b"") for name in COMPARED} == daemon[number]
