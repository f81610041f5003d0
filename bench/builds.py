"""The builds under measurement, each executed as a fresh module beside the same sibling modules.

Every build gets the package's real singleton, settings type and audit convertor, and a loader
stand-in that hands out whatever catalogue the benchmark put in front of it, so the load pass
measures the events module and not the file reading.
"""

from __future__ import annotations

import importlib
import importlib.machinery
import importlib.util
import sys
import types
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from bench.inputs import Catalogue

EVENTS_NAME = "syslog_ng_mod_orvik.config.mod_orvik_events"
DECORATORS_NAME = "syslog_ng_mod_orvik.common.mod_orvik_decorators"
TYPES_NAME = "syslog_ng_mod_orvik.common.mod_orvik_types"
CONVERTOR_NAME = "syslog_ng_mod_orvik.config.mod_orvik_audit_convertor"
LOADER_NAME = "syslog_ng_mod_orvik.config.mod_orvik_events_loader"

REPO = Path(__file__).resolve().parent.parent
REFERENCE_PATH = REPO / "tests" / "reference" / "mod_orvik_events.py"


class Feeder:
    """What the loader stand-in returns: one prepared catalogue per load, handed out once."""

    def __init__(self) -> None:
        self._next: Catalogue | None = None

    def put(self, catalogue: Catalogue) -> None:
        self._next = catalogue

    def clear(self) -> None:
        self._next = None

    def take(self) -> Catalogue:
        catalogue, self._next = self._next, None
        if catalogue is None:
            raise RuntimeError("the benchmark started a load without preparing its catalogue")
        return catalogue


FEEDER = Feeder()


class PreparedLoader:
    """Stand-in for the package's loader class: returns the feeder's catalogue."""

    @staticmethod
    def load_event_settings() -> Catalogue:
        return FEEDER.take()


def _module(name: str, **attrs: Any) -> types.ModuleType:
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    return module


def real_siblings() -> dict[str, types.ModuleType]:
    """The package's own singleton, settings type and convertor modules, and the loader stand-in."""
    modules = {name: importlib.import_module(name) for name in (DECORATORS_NAME, TYPES_NAME, CONVERTOR_NAME)}
    modules[LOADER_NAME] = _module(LOADER_NAME, ModOrvikEventsLoader=PreparedLoader)
    return modules


@contextmanager
def installed(modules: dict[str, types.ModuleType]) -> Iterator[None]:
    """Puts the modules in sys.modules for the duration of an import and restores what was there."""
    saved = {name: sys.modules.get(name) for name in modules}
    sys.modules.update(modules)
    try:
        yield
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


def execute(path: Path, siblings: dict[str, types.ModuleType]) -> types.ModuleType:
    """A new module object executed from ``path`` under the events module's dotted name."""
    spec = importlib.util.spec_from_file_location(EVENTS_NAME, path)
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    with installed(siblings):
        spec.loader.exec_module(module)
    return module


def native_path() -> Path:
    """The installed extension module's file."""
    import syslog_ng_mod_orvik.config as config

    for folder in config.__path__:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = Path(folder) / f"mod_orvik_events{suffix}"
            if candidate.exists():
                return candidate
    raise FileNotFoundError("the mod_orvik_events extension module is not installed")


@dataclass
class Build:
    """One implementation of the events module, ready to measure."""

    name: str
    module: types.ModuleType
    wrapper: Any  # the module-level ModOrvikEvents: what singleton returned
    cls: Any  # the bare class

    def instance(self, catalogue: Catalogue) -> Any:
        """The singleton's instance, constructed on first call from ``catalogue``."""
        FEEDER.put(catalogue)
        try:
            return self.wrapper()
        finally:
            FEEDER.clear()


def bare_class(wrapper: Any) -> Any:
    cls = getattr(wrapper, "__wrapped__", wrapper)
    if not isinstance(cls, type):
        raise TypeError(f"cannot find the bare class behind {wrapper!r}")
    return cls


def make_build(name: str, path: Path, siblings: dict[str, types.ModuleType]) -> Build:
    module = execute(path, siblings)
    wrapper = getattr(module, "ModOrvikEvents", None)
    if wrapper is None:
        raise ImportError(f"{path.name} defines no ModOrvikEvents")
    return Build(name, module, wrapper, bare_class(wrapper))
