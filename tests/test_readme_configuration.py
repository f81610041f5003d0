"""The README's syslog-ng configuration is one that syslog-ng reads, under each configuration
version the releases served declare that the installed syslog-ng knows (3.38 for syslog-ng 3.38,
and also Debian 13's stock 4.4 for syslog-ng 4)."""

from __future__ import annotations

import re
import subprocess
from pathlib import Path

import pytest

from support.syslog_ng import SEARCH_PATH, SYSLOG_NG, config_version, require_syslog_ng

README = Path(__file__).resolve().parent.parent / "README.md"


def readme_configuration() -> str:
    text = README.read_text()
    start = text.index("    @version: 3.38\n")
    block = re.match(r"(?:(?:    .*)?\n)+", text[start:])
    assert block is not None
    return "\n".join(line[4:] for line in block[0].splitlines()).strip() + "\n"


def as_number(version: str) -> tuple[int, ...]:
    return tuple(int(part) for part in version.split("."))


@pytest.mark.parametrize("version", ["3.38", "4.4"])
def test_the_readme_configuration_is_read(tmp_path: Path, version: str) -> None:
    require_syslog_ng()
    if as_number(version) > as_number(config_version()):
        pytest.skip(f"syslog-ng {config_version()} does not know version {version}")
    config = readme_configuration()
    assert config.startswith("@version: 3.38\n") and "OrvikEventParser" in config
    path = tmp_path / "syslog-ng.conf"
    path.write_text(config.replace("@version: 3.38", f"@version: {version}", 1))
    assert SYSLOG_NG is not None
    run = subprocess.run([SYSLOG_NG, "--syntax-only", "-f", str(path)], capture_output=True, text=True,
                         env={"PATH": SEARCH_PATH, "LANG": "C.UTF-8"}, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    if as_number(version)[0] == as_number(config_version())[0]:
        # Compatibility mode (expected for 3.38 in syslog-ng 4) or an obsolete option warns.
        assert "WARNING" not in run.stderr, run.stderr


SNIPPET = README.parent / "debian" / "syslog-ng" / "orvik-events.conf"
OBJECT = re.compile(r"^((?:#[^\n]*\n)*)(?:parser|rewrite|filter|template) (\w+) \{(?:[^\n]*\};\n|.*?^\};\n)", re.S | re.M)


def objects(text: str) -> dict[str, str]:
    return {found[2]: found[0] for found in OBJECT.finditer(text)}


def test_the_readme_joins_and_tells_audit_events_as_the_snippet_does() -> None:
    """Each audit object of the README (the join, the names, the time, the events log's line) is
    the package's own, with the snippet's default timeout."""
    snippet = "\n".join(line[4:] for line in SNIPPET.read_text().splitlines()).replace("`audit-event-timeout`", "5")
    ours = objects(snippet)
    readme = objects(readme_configuration())
    shared = [name for name in readme if name.startswith(("p_orvik_audit", "r_orvik_audit", "t_orvik_events"))]
    assert "p_orvik_audit_join" in shared and "r_orvik_audit_text" in shared
    assert {name: readme[name] for name in shared} == {name: ours.get(name) for name in shared}
