"""audit_join against a real syslog-ng running the package's own configuration file: the same
records through the daemon's join and through ours, message by message, field by field.

The daemon reads the records through the package's audit source and joins them as the package
configures it; in place of the package's parser, a stand-in of the same name
(syslog_ng_mod_orvik.parser.OrvikEventParser, first on the daemon's Python path) writes every
name-value pair and the priority macros of each audit message the catalogue would see.  Ours
reads the same file as ``orvik-events scan`` does and joins it.  Events of several serials
interleave, RAW and ENRICHED records mix, records that come alone pass between them, and the
last events end only on the daemon's timeout, which is the end of input for ours.
"""

from __future__ import annotations

import json
import random
import subprocess
import time
from collections import Counter
from pathlib import Path

import pytest

from support.activity import ACTIVITY
from support.syslog_ng import SEARCH_PATH, SYSLOG_NG, config_version, require_syslog_ng
from syslog_ng_mod_orvik.audit_join import AuditJoin
from syslog_ng_mod_orvik.log_files import Reader

ROOT = Path(__file__).resolve().parents[1]
SNIPPET = ROOT / "debian" / "syslog-ng" / "orvik-events.conf"
# Pairs the source sets whatever the record says.
SOURCE_PAIRS = {b"HOST_FROM", b"SOURCE", b"FILE_NAME"}
# The configuration's audit-event-timeout, which ends the events whose last record never comes.
DAEMON_TIMEOUT = 5
WAIT = 60.0 + DAEMON_TIMEOUT

CONFIG = """\
@version: @VERSION@
options { stats-freq(0); keep-hostname(yes); };
source s_local { file("@WORK@/local.in" follow-freq(1)); };
@define orvik-events-options "audit-log('@WORK@/audit.log') events-log('@WORK@/events.log') local-source(s_local)"
@include "@SNIPPET@"
"""

# Stands in for the package's parser: writes what the catalogue would be given, tags nothing.
STAND_IN = '''\
import json
import os
import syslogng

PRIORITY_MACROS = (b"FACILITY", b"LEVEL", b"FACILITY_NUM", b"LEVEL_NUM", b"PRI")


def _text(value):
    if isinstance(value, bytes):
        return value
    if isinstance(value, bool):
        return b"true" if value else b"false"
    return str(value).encode("utf-8", "surrogateescape")


class OrvikEventParser(getattr(syslogng, "LogParser", object)):
    def init(self, options):
        # syslog-ng hands the options with "_" for "-", as text or bytes.
        audit = _text(options["message_type"]) == b"audit"
        self.out = open(os.environ["ORVIK_TEST_DUMP"], "a", encoding="ascii") if audit else None
        self.macros = None
        return True

    def deinit(self):
        if self.out is not None:
            self.out.close()

    def parse(self, msg):
        if self.out is None:
            return True
        if self.macros is None:
            self.macros = frozenset(syslogng.LogMessage(b"").keys()) - {b"MESSAGE"}
        fields = {k: msg[k] for k in msg.keys() if k not in self.macros}
        fields.update((k, msg[k]) for k in PRIORITY_MACROS)
        self.out.write(json.dumps({k.hex(): _text(v).hex() for k, v in fields.items()}) + "\\n")
        self.out.flush()
        return True
'''

ENRICHED_SYSCALL = '\x1dARCH=x86_64 SYSCALL=openat AUID="alice" UID="root" GID="root" EUID="root"'
ENRICHED_PATH = '\x1dOUID="root" OGID="root"'
# Records that come alone, between the events' records.
LONE = [
    "type=USER_CMD msg=audit(1766565100.101:801): pid=3 uid=1000 auid=1000 ses=3 "
    "msg='cwd=\"/home/alice\" cmd=6C73202F726F6F74 terminal=pts/0 res=success'",
    # Two user-space records with the same text: each its own message.
    "type=USER_AUTH msg=audit(1766565100.102:802): pid=4 uid=0 auid=1000 ses=3 msg='op=PAM:authentication "
    "grantors=pam_unix acct=\"root\" exe=\"/usr/bin/su\" hostname=? addr=? terminal=pts/0 res=success'",
    "type=USER_AUTH msg=audit(1766565100.103:803): pid=4 uid=0 auid=1000 ses=3 msg='op=PAM:authentication "
    "grantors=pam_unix acct=\"root\" exe=\"/usr/bin/su\" hostname=? addr=? terminal=pts/0 res=success'",
    "type=ANOM_PROMISCUOUS msg=audit(1766565100.104:804): dev=eth0 prom=256 old_prom=0 auid=1000 uid=0 gid=0 ses=3",
    "type=LOGIN msg=audit(1766565100.105:805): pid=900 uid=0 old-auid=4294967295 auid=1000 tty=(none) old-ses=4294967295 ses=3 res=1",
    "type=USER_CMD msg=audit(1766565100.106:806): pid=3 uid=1000 auid=1000 ses=3 "
    "msg='cwd=\"/root\" cmd=\"id\" terminal=pts/0 res=success'" + '\x1dUID="alice" AUID="alice"',
]
# An event a source with EOE records ends on EOE.
WITH_EOE = [
    'type=SYSCALL msg=audit(1766565100.110:810): arch=c000003e syscall=90 success=yes exit=0 a0=55d0 a1=1ed '
    'items=1 ppid=1 pid=5 auid=1000 uid=0 comm="chmod" exe="/usr/bin/chmod" key="perm"',
    'type=PATH msg=audit(1766565100.110:810): item=0 name="/etc/shadow" nametype=NORMAL',
    "type=EOE msg=audit(1766565100.110:810): ",
]
# A connect(2) with its address, RAW and ENRICHED; an execve(2) with more arguments than the
# message keeps, one of them in pieces; more PATH items than it keeps; an EOE after the PROCTITLE.
CONNECT = [
    'type=SYSCALL msg=audit(1766565100.130:830): arch=c000003e syscall=42 success=yes exit=0 a0=3 a1=7ffd a2=10 '
    'a3=0 items=0 ppid=1 pid=7 auid=1000 uid=1000 comm="curl" exe="/usr/bin/curl" key="net-connect"'
    + ENRICHED_SYSCALL.replace("openat", "connect"),
    "type=SOCKADDR msg=audit(1766565100.130:830): saddr=02000050C0000201000000000000000"
    "0\x1dSADDR={ saddr_fam=inet laddr=192.0.2.1 lport=80 }",
    "type=PROCTITLE msg=audit(1766565100.130:830): proctitle=6375726C00687474703A2F2F3139322E302E322E312F",
    "type=EOE msg=audit(1766565100.130:830): ",
    'type=SYSCALL msg=audit(1766565100.131:831): arch=c000003e syscall=42 success=no exit=-111 a0=3 items=0 '
    'ppid=1 pid=8 auid=1000 uid=1000 comm="nc" exe="/usr/bin/nc.openbsd" key="net-connect"',
    "type=SOCKADDR msg=audit(1766565100.131:831): saddr=0A000016000000000000000000000000000000000000000100000000",
    "type=PROCTITLE msg=audit(1766565100.131:831): proctitle=6E63003A3A310032320A",
]
EXEC_MANY = (
    ['type=SYSCALL msg=audit(1766565100.140:840): arch=c000003e syscall=59 success=yes exit=0 a0=55d0 a1=55d1 '
     'a2=55d2 a3=8 items=2 ppid=1 pid=9 auid=1000 uid=0 comm="echo" exe="/usr/bin/echo" key="exec"',
     "type=EXECVE msg=audit(1766565100.140:840): argc=19 " + " ".join(f'a{n}="w{n}"' for n in range(18))
     + " a18_len=8 a18[0]=4142 a18[1]=43444546",
     'type=CWD msg=audit(1766565100.140:840): cwd=2F746D702F6120622063']
    + [f'type=PATH msg=audit(1766565100.140:840): item={n} name="/p/{n}" nametype={"PARENT" if n % 2 else "NORMAL"}'
       for n in (0, 1, 2, 1, 3, 4, 5, 6)]
    + ["type=PROCTITLE msg=audit(1766565100.140:840): proctitle=6563686F00773000773100",
       "node=web2 type=SYSCALL msg=audit(1766565100.140:840): arch=c000003e syscall=2 key=\"etc-write\"",
       "node=web2 type=PROCTITLE msg=audit(1766565100.140:840): proctitle=7669",
       "not a record: the configuration drops it"])
# More records than an event holds.
LONG = (['type=SYSCALL msg=audit(1766565100.150:850): arch=c000003e syscall=257 success=yes exit=3 items=140 '
         'ppid=1 pid=10 auid=0 uid=0 comm="x" exe="/x" key="etc-write"']
        + [f'type=PATH msg=audit(1766565100.150:850): item={n} name="/etc/{n}" nametype=NORMAL' for n in range(140)]
        + ["type=PROCTITLE msg=audit(1766565100.150:850): proctitle=78"])
# Events whose last record never comes: they end on the daemon's timeout, at the end of input for ours.
UNENDED = [
    'type=SYSCALL msg=audit(1766565100.120:820): arch=c000003e syscall=257 success=no exit=-13 a0=ffffff9c '
    'a1=7ffd a2=0 items=1 ppid=1 pid=6 auid=1000 uid=1000 comm="cat" exe="/usr/bin/cat" key="etc-read"',
    'type=CWD msg=audit(1766565100.120:820): cwd="/home/alice"',
    'type=PATH msg=audit(1766565100.121:821): item=0 name="/etc/y" nametype=NORMAL',
]


def interleaved(rng: random.Random) -> list[str]:
    """The traced events, each also as another serial in ENRICHED format, with their records
    interleaved as several CPUs write them; the lone records between them."""
    events = [lines for _, lines in ACTIVITY.values()]
    for n, lines in enumerate(list(events)):
        serial = lines[0].split(":", 2)[1].split(")", 1)[0]
        events.append([line.replace(f":{serial})", f":{9000 + n})")
                       + (ENRICHED_SYSCALL if line.startswith("type=SYSCALL") else
                          ENRICHED_PATH if line.startswith("type=PATH") else "")
                       for line in lines])
    queues = [list(lines) for lines in events] + [[line] for line in LONE] + [WITH_EOE, CONNECT, EXEC_MANY, LONG]
    out: list[str] = []
    while queues:
        queue = rng.choice(queues)
        out.append(queue.pop(0))
        if not queue:
            queues.remove(queue)
    return out + UNENDED


def _dumped(path: Path) -> list[dict[bytes, bytes]]:
    if not path.exists():
        return []
    rows = []
    for line in path.read_text().splitlines(keepends=True):
        if not line.endswith("\n"):
            break
        pairs = {bytes.fromhex(k): bytes.fromhex(v) for k, v in json.loads(line).items()}
        rows.append({k: v for k, v in pairs.items() if k not in SOURCE_PAIRS})
    return rows


def ours(path: Path) -> list[dict[bytes, bytes]]:
    """The messages our join makes of the file, as scan reads it."""
    with path.open("rb") as stream:
        return [m.fields for m in Reader(stream, "audit", audit_join=AuditJoin())]


def _key(fields: dict[bytes, bytes]) -> tuple[tuple[bytes, bytes], ...]:
    return tuple(sorted(fields.items()))


@pytest.fixture(scope="module")
def daemon_messages(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[dict[bytes, bytes]]]:
    """The records' file and the messages the daemon gave the catalogue for them."""
    require_syslog_ng()
    work = tmp_path_factory.mktemp("audit-join")
    package = work / "pylib" / "syslog_ng_mod_orvik"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "parser.py").write_text(STAND_IN)
    records = interleaved(random.Random(19))
    (work / "audit.log").write_text("".join(line + "\n" for line in records), encoding="utf-8")
    (work / "local.in").touch()
    (work / "syslog-ng.conf").write_text(CONFIG.replace("@WORK@", str(work)).replace("@SNIPPET@", str(SNIPPET))
                                          .replace("@VERSION@", config_version()))
    dump = work / "dump.json"
    expected = len(ours(work / "audit.log"))
    env = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(work / "pylib"), "PYTHONDONTWRITEBYTECODE": "1",
           "ORVIK_TEST_DUMP": str(dump)}
    assert SYSLOG_NG is not None
    with (work / "syslog-ng.log").open("wb") as log:
        process = subprocess.Popen(
            [SYSLOG_NG, "-F", "-e", "--no-caps", "-f", str(work / "syslog-ng.conf"),
             f"--persist-file={work / 'persist'}", f"--pidfile={work / 'pid'}", f"--control={work / 'ctl'}"],
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + WAIT
        # As many messages as ours, the timed-out events' included; then a while for any extra.
        while len(_dumped(dump)) < expected:
            if process.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"syslog-ng gave {len(_dumped(dump))} of {expected} messages:\n"
                            + (work / "syslog-ng.log").read_text())
            time.sleep(0.1)
        time.sleep(1.0)
    finally:
        process.terminate()
        process.wait(timeout=WAIT)
    return work / "audit.log", _dumped(dump)


def _by_event(messages: list[dict[bytes, bytes]]) -> dict[tuple[bytes, bytes], list[dict[bytes, bytes]]]:
    out: dict[tuple[bytes, bytes], list[dict[bytes, bytes]]] = {}
    for fields in messages:
        out.setdefault((fields.get(b".orvik.audit-serial", b""), fields.get(b"MESSAGE", b"")), []).append(fields)
    return out


def test_the_daemon_and_ours_join_the_same_records_into_the_same_messages(daemon_messages):
    path, daemon = daemon_messages
    mine = _by_event(ours(path))
    theirs = _by_event(daemon)
    # Message by message, field by field: the first difference says where.
    for key in sorted(set(mine) | set(theirs)):
        ours_, daemon_ = mine.get(key, []), theirs.get(key, [])
        assert len(ours_) == len(daemon_), key
        for a, b in zip(ours_, daemon_):
            assert {k: (a.get(k), b.get(k)) for k in set(a) | set(b) if a.get(k) != b.get(k)} == {}, key
    assert Counter(map(_key, ours(path))) == Counter(map(_key, daemon))
    # What the records were there to show, seen in the daemon's messages.
    serials = Counter(m[b".orvik.audit-serial"] for m in daemon)
    assert serials[b"501"] == serials[b"9000"] == 1  # an event, RAW and ENRICHED
    assert serials[b"850"] == 2 and serials[b"830"] == 2  # 128 records; EOE after the end
    assert serials[b"840"] == 2  # two nodes, one stamp
    assert sum(m[b".auditd.type"] == b"USER_AUTH" for m in daemon) == 2
    assert any(m.get(b".auditd.SADDR") for m in daemon) and any(m.get(b".auditd.UID") for m in daemon)
    assert any(m.get(b".auditd.path.4.name") for m in daemon) and any(m.get(b".auditd.execve.args") for m in daemon)
    # The events that never ended, on the daemon's timeout.
    assert serials[b"820"] == serials[b"821"] == 1
