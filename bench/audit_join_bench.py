"""Figures of the audit join in the package's snippet, in a real syslog-ng:

- the daemon's CPU seconds on the audit mix of bench/parser_bench.py (SYSCALL records with their
  CWD/PATH/PROCTITLE/EXECVE companions, a third of the events tagged) through the snippet, which
  joins each event's records before our parser, against the landed pipeline, which tags record by
  record; each also with our parser replaced by a rewrite that tags the same messages, so that what
  our parser adds on top of each pipeline shows;
- the delay from an event's last record, written to the audit log, to its line in the events log,
  for both pipelines;
- the events held and syslog-ng's RSS while 100,000 records a second arrive: ordinary events, and
  events whose last record never comes (held until the timeout).

``run(quick)`` returns a dict of figures; ``python -m bench.audit_join_bench [--quick]`` prints it.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any

from bench.parser_bench import SEARCH_PATH, _cpu_seconds, _installed_package, _Output, audit_lines

SNIPPET = Path(__file__).resolve().parents[1] / "debian" / "syslog-ng" / "orvik-events.conf"
MODES = ("landed", "landed-stand-in", "joined", "joined-stand-in")
# What the audit mix's tagged events have that the untagged ones lack, for the stand-in.
STAND_IN = ('rewrite { set("x" value(".orvik.event") condition("${.auditd.type}" eq "SYSCALL" and '
            '("${.auditd.exe}" eq "/usr/bin/vim.basic" or "${.auditd.exe}" eq "/tmp/x"))); }')
OUR_PARSER = "parser(p_orvik_audit);"

# The audit path of the snippet as it landed before the join: record by record.
LANDED = """\
@version: {version}
source s_orvik_audit {{ file("{run}/audit.log" flags(no-parse)); }};
rewrite r_orvik_audit_enriched {{
    set("$MESSAGE" value(".orvik.audit-record"));
    subst('\\x1d.*$', "", value(".orvik.audit-record"));
}};
parser p_orvik_auditd {{ linux-audit-parser(prefix(".auditd.") template("${{.orvik.audit-record}}")); }};
parser p_orvik_audit {{
    python(class("syslog_ng_mod_orvik.parser.OrvikEventParser")
           options("message-type" "audit" "group-field" ".auditd.key"));
}};
filter f_orvik_tagged {{ "${{.orvik.event}}" ne "" }};
destination d_orvik_events {{
    file("{run}/events.log" template("$ISODATE $HOST ${{.orvik.event}} $FACILITY.$LEVEL $MSGHDR$MESSAGE\\n"));
}};
log {{ source(s_orvik_audit); rewrite(r_orvik_audit_enriched); parser(p_orvik_auditd);
      parser(p_orvik_audit); filter(f_orvik_tagged); destination(d_orvik_events); }};
"""
JOINED = """\
@version: {version}
source s_local {{ file("{run}/local.in"); }};
@define orvik-events-options "audit-log('{run}/audit.log') events-log('{run}/events.log') local-source(s_local)"
@include "{run}/snippet.conf"
"""
WARM_UP = ("type=SYSCALL msg=audit(1699999999.000:1): arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c "
           "a1=55d5c3a0e2a0 a2=241 a3=1b6 items=2 ppid=1201 pid=1 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 "
           'egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="vi" exe="/usr/bin/vim.basic" subj=unconfined key="etc-write"',
           "type=PROCTITLE msg=audit(1699999999.000:1): proctitle=7669")


def is_tagged(record: str) -> bool:
    """Whether the packaged catalogue tags this record of the audit mix (or its event)."""
    return record.startswith("type=SYSCALL") and ('exe="/usr/bin/vim.basic"' in record or 'exe="/tmp/x"' in record)


def config_version(syslog_ng: str) -> str:
    """The installed syslog-ng's version as a configuration declares it (3.38, 4.8)."""
    text = subprocess.run([syslog_ng, "--version"], capture_output=True, text=True, check=True, timeout=30).stdout
    found = re.search(r"^Installer-Version: (\d+\.\d+)", text, re.M)
    return found[1] if found else "3.38"


def refresh(out: _Output) -> int:
    """The lines of the events log so far, read without waiting."""
    if out.file is None and out.path.exists():
        out.file = out.path.open("rb")
    if out.file is not None:
        *complete, out.rest = (out.rest + out.file.read()).split(b"\n")
        out.lines += len(complete)
    return out.lines


class Daemon:
    """One syslog-ng of the given mode, its files under ``run``."""

    def __init__(self, work: Path, mode: str, label: str, syslog_ng: str) -> None:
        self.run = work / label
        self.run.mkdir()
        version = config_version(syslog_ng)
        if mode.startswith("landed"):
            config = LANDED.format(run=self.run, version=version)
            if mode.endswith("stand-in"):
                config = config.replace(OUR_PARSER, STAND_IN + ";")
        else:
            snippet = SNIPPET.read_text()
            if mode.endswith("stand-in"):
                snippet = snippet.replace(OUR_PARSER, STAND_IN + ";")
            (self.run / "snippet.conf").write_text(snippet)
            (self.run / "local.in").touch()
            config = JOINED.format(run=self.run, version=version)
        (self.run / "syslog-ng.conf").write_text(config)
        self.audit = self.run / "audit.log"
        self.audit.write_bytes(b"")
        env = {"PATH": SEARCH_PATH, "LANG": "C.UTF-8", "PYTHONPATH": str(work / "pylib"),
               "PYTHONDONTWRITEBYTECODE": "1", "ORVIK_EVENT_SETTINGS_DIR": str(work / "settings"),
               "ORVIK_SYSLOG_CONF": "", "ORVIK_LOCAL_SETTINGS_DIR": "",
               "ORVIK_STATE_DIR": str(self.run / "state"), "ORVIK_STATUS_FILE": str(self.run / "status.json")}
        self.process = subprocess.Popen(
            [syslog_ng, "-F", "--no-caps", "-f", str(self.run / "syslog-ng.conf"),
             f"--persist-file={self.run / 'persist'}", f"--pidfile={self.run / 'pid'}",
             f"--control={self.run / 'ctl'}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.out = _Output(self.run / "events.log")

    def warm_up(self) -> None:
        with self.audit.open("ab") as log:
            log.write("".join(line + "\n" for line in WARM_UP).encode())
        self.out.wait_for(1, self.process, time.monotonic() + 120, "warm-up")

    def rss(self) -> int:
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
        return 0

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=30)
        shutil.rmtree(self.run)


def _span(values: list[float]) -> dict[str, float]:
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def cpu_costs(work: Path, syslog_ng: str, quick: bool) -> dict[str, Any]:
    count = 20_000 if quick else 200_000
    rounds = 2 if quick else 5
    lines, _ = audit_lines(count)
    # Whole events only, so that the join ends each one on its PROCTITLE.
    while not lines[-1].startswith("type=PROCTITLE"):
        lines.pop()
    tagged = sum(map(is_tagged, lines))
    data = "".join(line + "\n" for line in lines).encode()
    cpu: dict[str, list[float]] = {mode: [] for mode in MODES}
    for round_index in range(rounds):
        shift = round_index % len(MODES)
        for mode in MODES[shift:] + MODES[:shift]:
            daemon = Daemon(work, mode, f"cpu-{mode}-{round_index}", syslog_ng)
            try:
                daemon.warm_up()
                before = _cpu_seconds(daemon.process.pid)
                with daemon.audit.open("ab") as log:
                    log.write(data)
                daemon.out.wait_for(1 + tagged, daemon.process, time.monotonic() + 300, mode)
                cpu[mode].append(_cpu_seconds(daemon.process.pid) - before)
            finally:
                daemon.stop()
    joined_over_landed = [j / b for j, b in zip(cpu["joined"], cpu["landed"])]
    ours_landed = [o - s for o, s in zip(cpu["landed"], cpu["landed-stand-in"])]
    ours_joined = [o - s for o, s in zip(cpu["joined"], cpu["joined-stand-in"])]
    return {
        "records": len(lines), "tagged": tagged, "rounds": rounds,
        "cpu-seconds": {mode: _span(values) for mode, values in cpu.items()},
        "cpu-seconds-per-round": cpu,
        "joined-over-landed": _span(joined_over_landed),
        "our-parser-seconds-landed": _span(ours_landed),
        "our-parser-seconds-joined": _span(ours_joined),
        "our-parser-adds-no-more-than-landed": statistics.median(ours_joined) <= statistics.median(ours_landed),
    }


def delays(work: Path, syslog_ng: str, quick: bool) -> dict[str, Any]:
    """Seconds from writing an event's last record to its line in the events log, one event at a
    time, for each pipeline."""
    events = 10 if quick else 30
    result: dict[str, Any] = {"events": events}
    for mode in ("landed", "joined"):
        daemon = Daemon(work, mode, f"delay-{mode}", syslog_ng)
        samples: list[float] = []
        try:
            daemon.warm_up()
            for n in range(events):
                stamp = f"msg=audit(1700000000.{n:03d}:{10 + n}):"
                records = [WARM_UP[0].replace("msg=audit(1699999999.000:1):", stamp),
                           f'type=CWD {stamp} cwd="/root"', f"type=PROCTITLE {stamp} proctitle=7669"]
                with daemon.audit.open("ab") as log:
                    log.write("".join(line + "\n" for line in records).encode())
                written = time.monotonic()
                daemon.out.wait_for(2 + n, daemon.process, written + 60, f"delay {mode}")
                samples.append(time.monotonic() - written)
                time.sleep(0.137)  # not in step with the source's polling
        finally:
            daemon.stop()
        result[mode] = _span(samples)
    return result


def flood(work: Path, syslog_ng: str, quick: bool, ending: bool) -> dict[str, Any]:
    """100,000 records a second for a while into the snippet: syslog-ng's RSS before and at its
    largest, and the most tagged events written but not yet in the events log (still in the file,
    queued or held). Without ``ending``, no event has its PROCTITLE (as with auditd rules that
    exclude it): each is held until the timeout, so the run outlasts the timeout."""
    seconds = 4 if quick else 9
    rate, tick = 100_000, 0.01
    lines, _ = audit_lines(rate * seconds)
    tagged = sum(map(is_tagged, lines))
    if not ending:
        lines = [line for line in lines if not line.startswith("type=PROCTITLE")]
    daemon = Daemon(work, "joined", f"flood-{'ending' if ending else 'held'}", syslog_ng)
    written_tagged, most_behind, rss_most = 0, 0, 0
    try:
        daemon.warm_up()
        rss_before = daemon.rss()
        per_tick = int(rate * tick)
        start = time.monotonic()
        with daemon.audit.open("ab") as log:
            for index in range(0, len(lines), per_tick):
                chunk = lines[index:index + per_tick]
                log.write("".join(line + "\n" for line in chunk).encode())
                log.flush()
                written_tagged += sum(map(is_tagged, chunk))
                if index // per_tick % 10 == 0:
                    most_behind = max(most_behind, written_tagged - (refresh(daemon.out) - 1))
                    rss_most = max(rss_most, daemon.rss())
                pause = start + (index // per_tick + 1) * tick - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
        took = time.monotonic() - start
        daemon.out.wait_for(1 + tagged, daemon.process, time.monotonic() + 120, "flood's end")
        rss_most = max(rss_most, daemon.rss())
    finally:
        daemon.stop()
    return {"records": len(lines), "records-per-second": len(lines) / took, "tagged": tagged,
            "most-tagged-events-behind": most_behind, "rss-before": rss_before, "rss-most": rss_most,
            "records-per-event": len(lines) / (sum(1 for line in lines if line.startswith("type=SYSCALL")) or 1)}


def run(quick: bool) -> dict[str, Any]:
    syslog_ng = shutil.which("syslog-ng", path=SEARCH_PATH)
    if syslog_ng is None:
        return {"skipped": "syslog-ng is not installed"}
    with tempfile.TemporaryDirectory(prefix="orvik-join-bench-") as tmp:
        work = Path(tmp)
        (work / "pylib").mkdir()
        (work / "pylib" / "syslog_ng_mod_orvik").symlink_to(_installed_package(), target_is_directory=True)
        shutil.copytree(_installed_package() / "catalogue", work / "settings")
        return {"cpu": cpu_costs(work, syslog_ng, quick), "delay": delays(work, syslog_ng, quick),
                "flood": flood(work, syslog_ng, quick, True), "flood-held": flood(work, syslog_ng, quick, False)}


if __name__ == "__main__":
    arguments = argparse.ArgumentParser(description=__doc__)
    arguments.add_argument("--quick", action="store_true")
    print(json.dumps(run(arguments.parse_args().quick), indent=2))


def rows(result: dict[str, Any]) -> list[Any]:
    """The figures as rows of the bench table."""
    from bench.report import Figure

    if "skipped" in result:
        return []
    cpu, delay = result["cpu"], result["delay"]
    seconds = cpu["cpu-seconds"]
    found = [
        Figure("audit join", f"daemon CPU, audit mix, {cpu['records']:,} records: joined vs landed", "s",
               float(seconds["joined"]["median"]), float(seconds["landed"]["median"]), "landed pipeline",
               float(cpu["joined-over-landed"]["median"]), "joined / landed",
               note=f"rounds {cpu['joined-over-landed']['min']:.2f}-{cpu['joined-over-landed']['max']:.2f}, "
                    f"{cpu['rounds']} rounds, start-up left out"),
        Figure("audit join", "our parser's CPU on top of each pipeline (ours minus a rewrite stand-in)", "s",
               float(cpu["our-parser-seconds-joined"]["median"]), float(cpu["our-parser-seconds-landed"]["median"]),
               "on the landed pipeline",
               note="target: no more than on the landed pipeline: "
                    + ("met" if cpu["our-parser-adds-no-more-than-landed"] else "NOT MET")),
        Figure("audit join", "delay, an event's last record to its line in the events log", "s",
               float(delay["joined"]["median"]), float(delay["landed"]["median"]), "landed pipeline",
               note=f"{delay['events']} events one at a time; the file source polls once a second"),
    ]
    for key, what in (("flood", "ordinary events"), ("flood-held", "events that never end, held for the timeout")):
        flood = result[key]
        found.append(Figure(
            "audit join", f"syslog-ng RSS at {flood['records-per-second']:,.0f} records/s, {what}", "B",
            float(flood["rss-most"]), float(flood["rss-before"]), "RSS before",
            note=f"{flood['records']:,} records; at most {flood['most-tagged-events-behind']:,} tagged events "
                 "written and not yet logged"))
    return found
