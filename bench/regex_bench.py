"""``python -m bench.regex_bench``: the bounded regular-expression matcher's figures.

- search time against re's on the packaged expressions, as written (anchored) and without their
  leading ``^``, on 4 kB and 64 kB lines, before (main's build of the engine) and after;
- catastrophic and quadratic expressions at 1 kB, 10 kB and 64 kB: time, and the answer against
  re's (target: never the bound's None);
- a catastrophic expression too large for the engine's memory of failed states, on a 50 kB field
  under the default bound (target: at most 10 ms);
- the steps the packaged catalogue's expressions need on 4 kB messages, against the bound;
- the cost of one ``search`` on the packaged expressions, against re's own ``search``;
- the same 50 kB case through the matcher (``build_matcher``, ``match``), and in a real syslog-ng:
  how soon a normal line behind such long lines is tagged, and how soon SIGTERM stops the daemon.

``stall_rows(quick)`` gives these as rows of the bench's table.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import re
import shutil
import socket
import sys
import statistics
import subprocess
import tempfile
import time
import timeit
import tomllib
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import syslog_ng_mod_orvik
from syslog_ng_mod_orvik import parser as parser_module
from syslog_ng_mod_orvik.mod_orvik_regex import DEFAULT_STEP_LIMIT, BoundedPattern

from bench.report import Figure, table

CATALOGUE = Path(syslog_ng_mod_orvik.__file__).parent / "catalogue"

# A message of the kind each expression is written for; the benchmark also pads it to 4 kB.
MESSAGES = {
    "etc-write": "1000",
    "exec-from-tmp": "/tmp/.x/miner",
    "sshd-failed-password": "Failed password for invalid user admin from 203.0.113.5 port 51234 ssh2",
    "sshd-invalid-user": "Invalid user oracle from 203.0.113.5 port 4000",
    "sshd-max-auth-tries": "error: maximum authentication attempts exceeded for root from 192.0.2.1 port 2222 ssh2",
    "sudo-auth-failure": "pam_unix(sudo:auth): authentication failure; logname=bob uid=1000 euid=0 tty=/dev/pts/0",
    "sudo-incorrect-password": "    bob : 3 incorrect password attempts ; TTY=pts/0 ; PWD=/home/bob ; USER=root",
    "sudo-not-in-sudoers": "bob : user NOT in sudoers ; TTY=pts/1 ; PWD=/home/bob ; USER=root ; COMMAND=/bin/sh",
    "su-auth-failure": "pam_unix(su-l:auth): authentication failure; logname=bob uid=1000 euid=0 tty=pts/0",
    "kernel-oom-kill": "Out of memory: Killed process 1234 (java) total-vm:10240kB, anon-rss:8192kB",
    "kernel-segfault": "prog[123]: segfault at 7f00 ip 00005555 sp 00007ffd error 4 in prog[5555+1000]",
    "kernel-io-error": "blk_update_request: I/O error, dev sda, sector 123456 op 0x0:(READ)",
    "kernel-usb-new-device": "usb 1-1.2: New USB device found, idVendor=046d, idProduct=c52b, bcdDevice=12.03",
}


def packaged() -> list[tuple[str, str]]:
    """(event, expression) for every expression of the packaged catalogue."""
    out = []
    for path in sorted(CATALOGUE.glob("*.toml")):
        for event_id, event in tomllib.loads(path.read_text()).items():
            for field, text in (event.get("filter-regular-expressions") or {}).items():
                out.append((f"{event_id} {field}", str(text)))
    return out


def catastrophic(rounds: int) -> tuple[float, float]:
    """Median and worst milliseconds of STALL_EXPRESSION on 50,000 a's and a '!' (never matches)."""
    bp = BoundedPattern(re.compile(STALL_EXPRESSION))
    subject = "a" * 50_000 + "!"
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        answer = bp.search(subject)
        times.append((time.perf_counter() - start) * 1e3)
        assert answer is None
    return statistics.median(times), max(times)


TARGET_MS = 10.0  # the catastrophic expression on a 50 kB field, per message, with the default bound
TARGET_EXIT_SECONDS = 5.0  # SIGTERM to the daemon's exit
LONG = "a" * 50_000 + "!"
# ^(a+)+$ with more states than the memory of failed ones holds on a long line: searched by
# counting steps alone, so it still meets the bound.
STALL_EXPRESSION = r"^(a+)+(?:bc|cb){300}$"


class _Recorder:
    def __init__(self) -> None:
        self.lines: list[str] = []

    def error(self, text: str) -> None:
        self.lines.append(text)

    warning = info = error


@contextmanager
def _recorded_log() -> Iterator[_Recorder]:
    """The parser's log lines, kept instead of printed."""
    recorder, kept = _Recorder(), parser_module.logger
    parser_module.logger = recorder
    try:
        yield recorder
    finally:
        parser_module.logger = kept


def through_matcher(rounds: int) -> tuple[float, float]:
    """Median and worst milliseconds of ``match`` on a 50 kB MESSAGE that trips STALL_EXPRESSION."""
    groups = {"stall": [{"event-id": "stall-regex",
                         "filter-regular-expressions": {"MESSAGE": re.compile(STALL_EXPRESSION)}}]}
    fields = {b"MESSAGE": LONG.encode()}
    times = []
    with _recorded_log() as log:
        matcher = parser_module.build_matcher(groups, ".orvik.")
        for _ in range(rounds):
            start = time.perf_counter()
            answer = matcher.match(fields, b"stall")
            times.append((time.perf_counter() - start) * 1e3)
            assert answer is None
    if len(log.lines) != 1:
        raise RuntimeError(f"the bound was logged {len(log.lines)} times, not once: {log.lines}")
    return statistics.median(times), max(times)


STALL_SETTINGS = f"""\
[stall-regex]
enabled = true
message-type = "syslog"
message-group-values = "stall"
filter-regular-expressions = {{ MESSAGE = '{STALL_EXPRESSION}' }}

[normal-line]
enabled = true
message-type = "syslog"
message-group-values = "normal"
filter-regular-expressions = {{ MESSAGE = '^all is well' }}
"""
STALL_CONFIG = """\
@version: 3.38
options {{ stats-freq(0); }};
source s {{ unix-stream("{run}/in.sock"); }};
parser p {{ python(class("syslog_ng_mod_orvik.parser.OrvikEventParser")
                   options("message-type" "syslog" "group-field" "PROGRAM")); }};
destination d {{ file("{run}/out.log" template("${{PROGRAM}} ${{.orvik.event}}\\n")); }};
source s_internal {{ internal(); }};
destination d_internal {{ file("{run}/internal.log"); }};
log {{ source(s_internal); destination(d_internal); }};
log {{ source(s); parser(p); destination(d); }};
"""


def _installed_package() -> Path:
    spec = importlib.util.find_spec("syslog_ng_mod_orvik")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


def _wait(done: Callable[[], bool], process: subprocess.Popen[bytes], what: str, limit: float = 60.0) -> None:
    deadline = time.monotonic() + limit
    while not done():
        if process.poll() is not None:
            raise RuntimeError(f"syslog-ng exited ({process.returncode}) waiting for {what}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"syslog-ng gave no {what} within {limit} s")
        time.sleep(0.002)


def _out_lines(path: Path) -> list[str]:
    return path.read_text().split("\n")[:-1] if path.exists() else []


def daemon_stall(long_lines: int) -> dict[str, Any]:
    """A real syslog-ng with the parser, the default bound and STALL_EXPRESSION in its catalogue: seconds
    from sending ``long_lines`` 50 kB lines and a normal line to the normal line's tag, and from
    SIGTERM (sent with as many long lines again just sent) to the daemon's exit."""
    search = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])
    syslog_ng = shutil.which("syslog-ng", path=search)
    if syslog_ng is None:
        return {"skipped": "syslog-ng is not installed"}
    with tempfile.TemporaryDirectory(prefix="orvik-stall-bench-") as tmp:
        run = Path(tmp)
        (run / "pylib").mkdir()
        (run / "pylib" / "syslog_ng_mod_orvik").symlink_to(_installed_package(), target_is_directory=True)
        (run / "settings").mkdir()
        (run / "settings" / "10-stall.toml").write_text(STALL_SETTINGS)
        (run / "syslog-ng.conf").write_text(STALL_CONFIG.format(run=run))
        env = {"PATH": search, "LANG": "C.UTF-8", "PYTHONPATH": str(run / "pylib"), "PYTHONDONTWRITEBYTECODE": "1",
               "ORVIK_EVENT_SETTINGS_DIR": str(run / "settings"), "ORVIK_SYSLOG_CONF": "",
               "ORVIK_LOCAL_SETTINGS_DIR": ""}
        process = subprocess.Popen(
            [syslog_ng, "-F", "--no-caps", "-f", str(run / "syslog-ng.conf"), f"--persist-file={run / 'persist'}",
             f"--pidfile={run / 'pid'}", f"--control={run / 'ctl'}"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        out = run / "out.log"
        long_line = f"<13>Dec 24 10:00:00 stall: {LONG}\n".encode()
        normal_line = b"<13>Dec 24 10:00:01 normal: all is well\n"
        try:
            _wait((run / "in.sock").exists, process, "socket")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(str(run / "in.sock"))
                sock.sendall(normal_line)  # warm-up: the parser has loaded its catalogue
                _wait(lambda: len(_out_lines(out)) >= 1, process, "warm-up line")
                start = time.perf_counter()
                sock.sendall(long_line * long_lines + normal_line)
                _wait(lambda: len(_out_lines(out)) >= long_lines + 2, process, "normal line behind the long ones")
                tagged_after = time.perf_counter() - start
                lines = _out_lines(out)
                if lines[1:] != ["stall "] * long_lines + ["normal normal-line"]:
                    raise RuntimeError(f"unexpected output: {sorted(set(lines))}")
                sock.sendall(long_line * long_lines)
                start = time.perf_counter()
                process.terminate()
                try:
                    process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    raise RuntimeError("syslog-ng did not exit within 60 s of SIGTERM") from None
                exit_after = time.perf_counter() - start
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        internal = (run / "internal.log").read_text(errors="replace")
        logged = internal.count("the expression found no answer within")
        if logged != 1:
            raise RuntimeError(f"the bound was logged {logged} times, not once")
    return {"long-lines": long_lines, "tagged-after-seconds": tagged_after, "exit-after-seconds": exit_after}


def stall_rows(quick: bool) -> tuple[list[Figure], dict[str, Any]]:
    """The search rows (search_rows), then the matcher's and the daemon's figures of the 50 kB
    STALL_EXPRESSION case, as rows, and the raw figures."""
    rows, raw = search_rows(quick)
    found, stall = _stall_rows(quick)
    raw.update(stall)
    return rows + found, raw


def _stall_rows(quick: bool) -> tuple[list[Figure], dict[str, Any]]:
    rounds = 5 if quick else 20
    median, worst = through_matcher(rounds)
    group = "no message can stall the daemon"
    bound = f"default bound {DEFAULT_STEP_LIMIT:,} steps"
    rows = [Figure(group, f"{STALL_EXPRESSION} on a 50 kB field through the matcher, per message", "s",
                   median / 1e3, ratio=median, ratio_means="ms", target=("<=", TARGET_MS),
                   note=f"{bound}, worst {worst:.2f} ms of {rounds}")]
    raw: dict[str, Any] = {"matcher-ms": {"median": median, "max": max(worst, median), "rounds": rounds}}
    daemon = daemon_stall(20)
    raw["daemon"] = daemon
    if "skipped" not in daemon:
        count = daemon["long-lines"]
        tagged = daemon["tagged-after-seconds"]
        rows.append(Figure(group, f"daemon: a normal line behind {count} such 50 kB lines is tagged after", "s",
                           tagged, ratio=tagged / count * 1e3, ratio_means="ms per long line",
                           target=("<=", TARGET_MS), note=bound))
        rows.append(Figure(group, f"daemon: SIGTERM to exit, {count} more such lines just sent", "s",
                           daemon["exit-after-seconds"], ratio=daemon["exit-after-seconds"], ratio_means="s",
                           target=("<=", TARGET_EXIT_SECONDS), note="sent while it still has them to match"))
    return rows, raw


# ---------------------------------------------------------------------------- search, before and after

MAIN_REVISION = "main"
SIZES = {"4 kB": 4096, "64 kB": 65536}
LONG_SIZES = {"1 kB": 1024, "10 kB": 10 * 1024, "64 kB": 64 * 1024}

# (expression, a subject of any length on which re's answer is False): re backtracks exponentially
# on the first four and quadratically on the others.
HARD: list[tuple[str, Callable[[int], str]]] = [
    (r"(a+)+$", lambda n: "a" * n + "!"),
    (r"(a|aa)*c", lambda n: "a" * n),
    (r"(\w+\s?)+$", lambda n: "ab " * (n // 3) + "!"),
    (r"(x+x+)+y", lambda n: "x" * n),
    (r"error.*timeout", lambda n: "error " * (n // 6)),
    (r".*x", lambda n: "a" * n),
    (r"(?:a|b)*c", lambda n: "ab" * (n // 2)),
    (r"\d+\.\d+z", lambda n: "1.2" * (n // 3)),
]
EXPONENTIAL = 4  # re is not run on these beyond a short subject


def main_engine() -> Any | None:
    """``mod_orvik_regex`` as main builds it, built once into the temporary directory; None if it
    cannot be built here."""
    repo = Path(__file__).resolve().parent.parent
    try:
        commit = subprocess.run(["git", "-C", str(repo), "rev-parse", MAIN_REVISION], check=True,
                                capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    home = Path(tempfile.gettempdir()) / f"orvik-bench-regex-{commit[:12]}"
    site = home / "site"
    if not site.exists():
        source = home / "source"
        shutil.rmtree(home, ignore_errors=True)
        source.mkdir(parents=True)
        archive = subprocess.run(["git", "-C", str(repo), "archive", commit], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
        pip = [sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation", "--target"]
        built = subprocess.run([*pip, str(home / "build"), str(source)], capture_output=True, text=True)
        if built.returncode != 0:
            built = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target",
                                    str(home / "build"), str(source)], capture_output=True, text=True)
        if built.returncode != 0:
            return None
        (home / "build").rename(site)
    found = sorted((site / "syslog_ng_mod_orvik").glob("mod_orvik_regex*.so"))
    if not found:
        return None
    spec = importlib.util.spec_from_file_location("mod_orvik_regex", found[0])
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def lines_of(message: str, size: int) -> list[str]:
    """Five shapes of a line of ``size`` characters around ``message``, as long_messages."""
    words = (message + " ") * (size // (len(message) + 1) + 1)
    return [words[:size], message + " x" * ((size - len(message)) // 2), message + "x" * (size - len(message)),
            "x" * (size - len(message)) + message, message[:-3] + "a" * (size - len(message))]


def seconds_per_call(call: Callable[[], object], budget: float, rounds: int) -> float:
    """The least time of one call, in rounds of about ``budget`` seconds each."""
    start = time.perf_counter()
    call()
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, int(budget / once))
    return min(timeit.repeat(call, number=number, repeat=rounds)) / number


def search_rows(quick: bool) -> tuple[list[Figure], dict[str, Any]]:
    """The packaged expressions' search time against re's, and the hard expressions' time and
    answers, for this build and main's."""
    rounds, budget = (1, 0.002) if quick else (3, 0.01)
    engines: dict[str, Any] = {"after": BoundedPattern}
    before = main_engine()
    if before is not None:
        engines["before"] = before.BoundedPattern
    rows: list[Figure] = []
    raw: dict[str, Any] = {"packaged": {}, "hard": {}}
    for anchored in (True, False):
        for size_name, size in SIZES.items():
            group = f"regex search: packaged expressions, {'anchored' if anchored else 'unanchored'}, {size_name} lines"
            times: dict[str, list[float]] = {name: [] for name in [*engines, "re"]}
            wrong: dict[str, int] = {name: 0 for name in engines}
            for name, text in packaged():
                pattern = re.compile(text if anchored else text.removeprefix("^"))
                for line in lines_of(MESSAGES.get(name.split(" ", 1)[0], "x"), size):
                    expected = pattern.search(line) is not None
                    times["re"].append(seconds_per_call(lambda: pattern.search(line), budget, rounds))
                    for engine, make in engines.items():
                        bp = make(pattern)
                        wrong[engine] += bp.search(line) is not expected
                        times[engine].append(seconds_per_call(lambda: bp.search(line), budget, rounds))
            theirs = statistics.median(times["re"])
            for engine in engines:
                ours = statistics.median(times[engine])
                rows.append(Figure(group, f"median search, {engine}", "s", ours, theirs, "re.search", ours / theirs,
                                   "engine / re", ("<=", 1.0) if engine == "after" else None,
                                   note=f"{len(times['re'])} lines; answers other than re's: {wrong[engine]}"))
            raw["packaged"][group] = times
    for text, subject in HARD:
        pattern = re.compile(text)
        for size_name, size in LONG_SIZES.items():
            line = subject(size)
            group = "regex search: catastrophic and quadratic expressions"
            re_seconds: float | None = None
            if HARD.index((text, subject)) >= EXPONENTIAL:
                re_seconds = seconds_per_call(lambda: pattern.search(line), budget, 1)
            assert pattern.search(subject(12)) is None
            cells: dict[str, Any] = {}
            for engine, make in engines.items():
                bp = make(pattern)
                answer = bp.search(line)
                cells[engine] = {"answer": answer, "seconds": seconds_per_call(lambda: bp.search(line), budget, rounds)}
            after = cells["after"]
            verdict = "re's answer" if after["answer"] is False else f"NOT re's answer ({after['answer']})"
            shown = ", ".join(f"{engine} {cell['answer']} in {cell['seconds'] * 1e3:.3f} ms" for engine, cell in cells.items())
            rows.append(Figure(group, f"{text} on {size_name}", "s", after["seconds"], re_seconds, "re.search",
                               None if re_seconds is None else after["seconds"] / re_seconds, "engine / re",
                               note=f"{verdict}; re False{'' if re_seconds is not None else ' (exponential, not run)'}; "
                                    f"{shown}"))
            raw["hard"][f"{text} {size_name}"] = {"re-seconds": re_seconds, **cells}
    return rows, raw


def steps_needed(pattern: re.Pattern[str], subject: str) -> int:
    """The smallest bound under which the search answers."""
    lo, hi = 1, DEFAULT_STEP_LIMIT
    if BoundedPattern(pattern, hi).search(subject) is None:
        return -1
    while lo < hi:
        mid = (lo + hi) // 2
        if BoundedPattern(pattern, mid).search(subject) is None:
            lo = mid + 1
        else:
            hi = mid
    return lo


def long_messages(message: str) -> list[str]:
    words = (message + " ") * (4096 // (len(message) + 1) + 1)
    return [words[:4096], message + " x" * 2040, message + "x" * 4000, "x" * 4000 + message, message[:-3] + "a" * 4000]


def per_call_ns(statement: str, namespace: dict[str, object], number: int, rounds: int) -> float:
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=rounds)) / number * 1e9


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.regex_bench", description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    args = parser.parse_args(argv)
    rounds = 5 if args.quick else 20
    number = 20_000 if args.quick else 200_000

    median, worst = catastrophic(rounds)
    verdict = "met" if median <= TARGET_MS else "MISSED"
    print(f"{STALL_EXPRESSION} on a 50 kB field, default bound {DEFAULT_STEP_LIMIT:,} steps: "
          f"median {median:.2f} ms, worst {worst:.2f} ms per message (target <= 10 ms: {verdict})")

    rows, raw = stall_rows(args.quick)
    print()
    print(table(rows))
    if "skipped" in raw["daemon"]:
        print(f"daemon figures not measured: {raw['daemon']['skipped']}")

    print("\nsteps the packaged expressions need on 4 kB messages (most of five shapes), and search's cost "
          "on a short message")
    print(f"{'expression':<44} {'steps':>8} {'of bound':>9} {'ours ns':>8} {'re ns':>8} {'ratio':>6}")
    ratios = []
    for name, text in packaged():
        pattern = re.compile(text)
        message = MESSAGES.get(name.split(" ", 1)[0], "x")
        most = max(steps_needed(pattern, m) for m in long_messages(message))
        bp = BoundedPattern(pattern)
        ns: dict[str, object] = {"bp": bp, "pattern": pattern, "message": message}
        ours = per_call_ns("bp.search(message)", ns, number, rounds)
        theirs = per_call_ns("pattern.search(message)", ns, number, rounds)
        ratios.append(ours / theirs)
        share = f"{most / DEFAULT_STEP_LIMIT:.2%}" if most >= 0 else "BOUND HIT"
        print(f"{name[:44]:<44} {most:>8,} {share:>9} {ours:>8.0f} {theirs:>8.0f} {ours / theirs:>6.2f}")
    print(f"\nmedian ratio ours / re's search: {statistics.median(ratios):.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
