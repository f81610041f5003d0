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


@pytest.fixture(autouse=True)
def private_state(tmp_path_factory: pytest.TempPathFactory, monkeypatch: pytest.MonkeyPatch) -> None:
    """A parser started by a test saves its catalogue and writes its status in folders of the
    test's own, never in the machine's /var/lib and /run."""
    places = tmp_path_factory.mktemp("parser-state")
    monkeypatch.setenv("ORVIK_STATE_DIR", str(places / "state"))
    monkeypatch.setenv("ORVIK_STATUS_FILE", str(places / "run" / "status.json"))


@pytest.fixture
def no_machine_places(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """No variable names a place and the loader's default places are missing folders of this
    test's own, so only what a test names is read."""
    from syslog_ng_mod_orvik.config.mod_orvik_events_loader import ModOrvikEventsLoader

    for variable in ("ORVIK_EVENT_SETTINGS_DIR", "ORVIK_SYSLOG_CONF", "ORVIK_LOCAL_SETTINGS_DIR"):
        monkeypatch.delenv(variable, raising=False)
    monkeypatch.setattr(ModOrvikEventsLoader, "default_settings_dir", tmp_path / "no-default-dir")
    monkeypatch.setattr(ModOrvikEventsLoader, "user_settings_file", tmp_path / "no-default.conf")
    monkeypatch.setattr(ModOrvikEventsLoader, "local_settings_dir", tmp_path / "no-local-dir")


READINGS = {
    "refusing": (False, False),  # syslog-ng 3.38: no TRANSPORT or MSGFORMAT, a malformed <PRI> refused
    "keeping": (True, True),  # syslog-ng 4: both pairs, a malformed <PRI> line kept whole
}


@pytest.fixture(params=sorted(READINGS))
def daemon_reading(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Each way a syslog-ng reads lines, as if the installed one answered so; the name is returned."""
    from syslog_ng_mod_orvik import syslog_ng_probe

    transport, keeps = READINGS[request.param]
    reading = syslog_ng_probe.Reading(transport_fields=transport, keeps_bad_priority=keeps)
    monkeypatch.setattr(syslog_ng_probe, "installed_reading", lambda: reading)
    return str(request.param)
