"""``python -m bench.regex_bench``: the bounded regular-expression matcher's figures.

- the catastrophic ``^(a+)+$`` on a 50 kB field under the default bound (target: at most 10 ms);
- the steps the packaged catalogue's expressions need on 4 kB messages, against the bound;
- the cost of one ``search`` on the packaged expressions, against re's own ``search``.
"""

from __future__ import annotations

import argparse
import re
import statistics
import time
import timeit
import tomllib
from pathlib import Path

import syslog_ng_mod_orvik
from syslog_ng_mod_orvik.mod_orvik_regex import DEFAULT_STEP_LIMIT, BoundedPattern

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
    """Median and worst milliseconds of ``^(a+)+$`` on 50,000 a's and a '!' (never matches)."""
    bp = BoundedPattern(re.compile(r"^(a+)+$"))
    subject = "a" * 50_000 + "!"
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        answer = bp.search(subject)
        times.append((time.perf_counter() - start) * 1e3)
        assert answer is None
    return statistics.median(times), max(times)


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
    verdict = "met" if median <= 10 else "MISSED"
    print(f"^(a+)+$ on a 50 kB field, default bound {DEFAULT_STEP_LIMIT:,} steps: "
          f"median {median:.2f} ms, worst {worst:.2f} ms per message (target <= 10 ms: {verdict})")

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
