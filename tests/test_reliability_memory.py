"""Out of memory inside a native build: the call raises MemoryError and the process goes on.

Each case runs in a child interpreter whose address space is capped (RLIMIT_AS) a little above what
it already uses, right before the build; over a range of caps the build's allocations fail at many
different points, the interpreter's and the C++ containers' alike. A std::bad_alloc that escaped
into a noexcept function would end the child with SIGABRT instead.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

CHILD = """
import re, resource, sys
from syslog_ng_mod_orvik.mod_orvik_matcher import Matcher
from syslog_ng_mod_orvik.mod_orvik_regex import BoundedPattern, backtracking_risk

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")

# The C++ runtime keeps its exception state in thread-local storage made on a thread's first
# throw; made now, so that a later bad_alloc can be thrown on this thread with no memory left.
backtracking_risk("(unbalanced")

{setup}
resource.setrlimit(resource.RLIMIT_AS, (vm_size() + int(sys.argv[1]) * 65536, resource.RLIM_INFINITY))
try:
    {build}
except MemoryError:
    print("MemoryError")
else:
    print("built")
"""

CASES = {
    "matcher": (
        'groups = {f"g{i}": [{"event-id": f"e{i}", "message-syslog-facility": 1,\n'
        '                     "filter-values": {f"field{j}": [f"value{j}"] for j in range(6)}}]\n'
        '          for i in range(40_000)}',
        'Matcher(groups, "orvik.")',
    ),
    "risk": (
        'text = "(?:" + "|".join(f"w{i}x" for i in range(60_000)) + ")+$"',
        "backtracking_risk(text)",
    ),
    "pattern": (
        'pattern = re.compile("(?:" + "|".join(f"w{i}x" for i in range(4_000)) + ")+$")',
        "BoundedPattern(pattern)",
    ),
}

# Caps in 64 KiB units above the child's size: from failing at once to failing deep in the build.
HEADROOMS = (16, 256, 1024, 1200, 1400, 1600, 1800, 2400)


@pytest.mark.parametrize("case", sorted(CASES))
def test_running_out_of_memory_raises_memory_error(case: str) -> None:
    setup, build = CASES[case]
    script = textwrap.dedent(CHILD).format(setup=setup, build=build)
    answers = []
    for headroom in HEADROOMS:
        done = subprocess.run([sys.executable, "-c", script, str(headroom)], capture_output=True, text=True,
                              timeout=120, check=False)
        assert done.returncode == 0, (headroom, done.returncode, done.stderr[-2000:])
        answers.append(done.stdout.strip())
    assert set(answers) <= {"MemoryError", "built"}, answers
    assert "MemoryError" in answers, answers
