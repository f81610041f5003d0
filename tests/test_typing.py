"""The package's type information: the stubs of the native modules and the typed Python modules."""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def mypy(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy")
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary", *args],
                          cwd=cwd, capture_output=True, text=True, check=False)


def test_catalogue_stub_types_the_lookups(tmp_path: Path) -> None:
    # Lines marked "bad" must be errors and only they.
    sample = textwrap.dedent(
        """\
        from pathlib import Path
        from syslog_ng_mod_orvik.common.mod_orvik_decorators import replace_instance
        from syslog_ng_mod_orvik.common.mod_orvik_types import OrvikEventSettings
        from syslog_ng_mod_orvik.config.mod_orvik_events import ModOrvikEvents

        groups = ModOrvikEvents().get_event_groups("audit")
        events: list[OrvikEventSettings] = groups["key"] if groups else []
        code: int = ModOrvikEvents().syslog_facility("authpriv") + ModOrvikEvents().syslog_severity(key="err")
        folder: Path = ModOrvikEvents.__wrapped__.default_settings_dir
        replace_instance(ModOrvikEvents, ModOrvikEvents())
        ModOrvikEvents().get_event_groups(3)  # bad
        text: str = ModOrvikEvents().syslog_facility("kern")  # bad
        ModOrvikEvents().get_event_groups("audit").items()  # bad
        """
    )
    (tmp_path / "sample.py").write_text(sample)
    run = mypy("sample.py", cwd=tmp_path)
    errors = {int(line.split(":")[1]) for line in run.stdout.splitlines() if ": error:" in line}
    bad = {number for number, line in enumerate(sample.splitlines(), 1) if line.endswith("# bad")}
    assert errors == bad, run.stdout + run.stderr


def test_package_is_strictly_typed() -> None:
    run = mypy(cwd=ROOT)
    assert run.returncode == 0, run.stdout + run.stderr


def test_installed_package_ships_its_type_information() -> None:
    import syslog_ng_mod_orvik

    package = Path(syslog_ng_mod_orvik.__file__).parent
    assert (package / "py.typed").is_file()
    for stub in ("common/mod_orvik_decorators.pyi", "config/mod_orvik_events.pyi",
                 "config/mod_orvik_audit_convertor.pyi", "mod_orvik_regex.pyi"):
        assert (package / stub).is_file(), stub


def test_regex_stub_types_search_by_the_patterns_kind(tmp_path: Path) -> None:
    sample = textwrap.dedent(
        """\
        import re
        from syslog_ng_mod_orvik.mod_orvik_regex import DEFAULT_STEP_LIMIT, BoundedPattern, backtracking_risk

        text = BoundedPattern(re.compile("a+"), DEFAULT_STEP_LIMIT)
        binary = BoundedPattern(re.compile(b"a+"), step_limit=10)
        found: bool | None = text.search("aa")
        binary.search(b"aa")
        why: str | None = text.fallback_reason if not text.bounded else backtracking_risk(text.pattern)
        limit: int = binary.step_limit
        text.search(b"aa")  # bad
        binary.search("aa")  # bad
        BoundedPattern("a+")  # bad
        flag: bool = text.search("a")  # bad
        """
    )
    (tmp_path / "sample.py").write_text(sample)
    run = mypy("sample.py", cwd=tmp_path)
    errors = {int(line.split(":")[1]) for line in run.stdout.splitlines() if ": error:" in line}
    bad = {number for number, line in enumerate(sample.splitlines(), 1) if line.endswith("# bad")}
    assert errors == bad, run.stdout + run.stderr
