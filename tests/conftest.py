import sys
from pathlib import Path

# Test support modules (stand-in siblings, the reference model) live beside the tests.
sys.path.insert(0, str(Path(__file__).resolve().parent))


import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def no_local_settings(monkeypatch: pytest.MonkeyPatch) -> None:
    """An administrator's local settings directory on the test machine reaches no test: tests
    that want one name it."""
    monkeypatch.setenv("ORVIK_LOCAL_SETTINGS_DIR", "")
