"""Collector finalisers that run in the middle of a load: the load holds every object it uses, and
leaves the instance's dict to the interpreter.

Each script runs in a child interpreter with the debug allocator (PYTHONMALLOC=debug), which fills
freed memory and checks the heap, so that a read of a freed object or a corrupted block ends the
child instead of passing unseen. A trap set right before each step of the load makes the load's
next allocation run the collector and the trap's finaliser.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

PRELUDE = """
import gc, sys
sys.path.insert(0, {tests!r})
from support.loading import StandIns, load_events
from syslog_ng_mod_orvik.common.mod_orvik_decorators import singleton

armed = False

class Trap:
    # In a cycle of its own, so that only the collector frees it.
    def __init__(self):
        self.me = self
    def __del__(self):
        if armed:
            act()

class Enabled(str):
    # Compared by the load right before it calls the event's step: a trap made here with the
    # collector held off makes the load's next allocation, whatever it is, run the collector,
    # and with it the trap's finaliser.
    def __ne__(self, other):
        gc.disable()
        Trap()
        gc.enable()
        return str.__ne__(self, other)

def settings():
    return {{f"e{{n}}": {{"enabled": Enabled("1"), "message-type": "audit", "message-group-values": f"g{{n % 3}}",
                        "message-syslog-facility": "user",
                        "filter-values": {{".auditd.syscall": "openat", ".auditd.a2": "O_WRONLY"}}}}
            for n in range(40)}}

events = load_events("native", StandIns(settings, singleton=singleton)).ModOrvikEvents
cls = events.__wrapped__
obj = cls.__new__(cls)
"""

# The finaliser replaces the load's step while the instance's dict is being made: the step read
# before it must not be used after it.
REPLACED_STEP = """
seen = []
def replacement(event_settings):
    seen.append(event_settings)
def act():
    cls._ModOrvikEvents__process_settings = staticmethod(replacement)  # the one before is freed
gc.set_threshold(1)
armed = True
cls.__init__(obj)
armed = False
gc.set_threshold(700)
filed = {id(s): s for group in obj.get_event_groups("audit").values() for s in group}
by_original = [s for s in filed.values() if s["message-syslog-facility"] == 1]
assert len(filed) == 40, len(filed)
assert len(by_original) + len(seen) == 40, (len(by_original), len(seen))
assert all(s["message-syslog-facility"] == "user" for s in seen)
print("ok")
"""

# The finaliser reads, writes and replaces the instance's __dict__ while the load runs: the dict is
# the interpreter's to make, once, and the one it made may be gone at the next read.
TOUCHED_DICT = """
def act():
    d = obj.__dict__
    d["touched"] = d.get("touched", 0) + 1
    obj.__dict__ = dict(d)
gc.set_threshold(1)
armed = True
cls.__init__(obj)
armed = False
gc.set_threshold(700)
assert set(vars(obj)) <= {"_ModOrvikEvents__settings", "touched"}, vars(obj)
groups = obj.get_event_groups("audit")
assert sorted(groups) == ["g0", "g1", "g2"] and sum(map(len, groups.values())) == 40
assert all(s["message-syslog-facility"] == 1 and s["filter-values"][".auditd.syscall"] == ["257"]
           for group in groups.values() for s in group)
print("ok")
"""


@pytest.mark.parametrize("script", [REPLACED_STEP, TOUCHED_DICT], ids=["replaced step", "touched dict"])
def test_a_finaliser_during_the_load_leaves_the_heap_sound(script: str, tmp_path: Path) -> None:
    path = tmp_path / "load_under_finalisers.py"
    path.write_text(textwrap.dedent(PRELUDE).format(tests=str(TESTS)) + textwrap.dedent(script))
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    child = subprocess.run([sys.executable, str(path)], env=env, capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-4000:]
    assert child.stdout == "ok\n"
