"""Fuzz target (atheris) for the loader's file handling, and the catalogue built from what it loads.

Each input is split into a settings file and a user file. The load must either return a mapping of
event settings or raise EventSettingsError; what it returns must then end the same way in the native
catalogue and in the Python model (result or exception type and message).

    python fuzz/loader_fuzzer.py -max_total_time=60 CORPUS_DIR
"""

from __future__ import annotations

import copy
import sys
import tempfile
from pathlib import Path
from typing import Any

import atheris

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

with atheris.instrument_imports():
    from syslog_ng_mod_orvik.config.mod_orvik_events_loader import EventSettingsError, ModOrvikEventsLoader

from support.loading import CONVERTOR_NAME, StandIns, load_events  # noqa: E402
from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor  # noqa: E402

FOLDER = Path(tempfile.mkdtemp(prefix="orvik-fuzz-"))
SETTINGS_DIR = FOLDER / "event-settings"
SETTINGS_DIR.mkdir()
SETTINGS_FILE = SETTINGS_DIR / "10-fuzz.toml"
USER_FILE = FOLDER / "user.conf"
loaded: list[Any] = [None]


def catalogue(impl: str) -> Any:
    standins = StandIns(lambda: loaded[0])
    standins.modules[CONVERTOR_NAME].ModOrvikAuditConvertor = ModOrvikAuditConvertor  # type: ignore[union-attr]
    return load_events(impl, standins).ModOrvikEvents.__wrapped__


CLASSES = {impl: catalogue(impl) for impl in ("native", "reference")}


def outcome(cls: type, settings: Any) -> Any:
    loaded[0] = settings
    try:
        instance = cls()
    except Exception as error:  # noqa: BLE001 - compared between the two
        return type(error), str(error)
    return repr(instance._ModOrvikEvents__settings)  # type: ignore[attr-defined]


def test_one_input(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    SETTINGS_FILE.write_bytes(fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, len(data))))
    USER_FILE.write_bytes(fdp.ConsumeBytes(fdp.remaining_bytes()))
    try:
        settings = ModOrvikEventsLoader.load_event_settings(SETTINGS_DIR, USER_FILE, None)
    except EventSettingsError as error:
        assert str(error), "an error without a message"
        return
    assert isinstance(settings, dict), type(settings)
    native = outcome(CLASSES["native"], copy.deepcopy(settings))
    reference = outcome(CLASSES["reference"], copy.deepcopy(settings))
    assert native == reference, (native, reference)
    assert not (isinstance(native, tuple) and native[0] is SystemError), native


def main() -> None:
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
