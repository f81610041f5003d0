"""The builds under measurement, each executed as a fresh module beside the same sibling modules.

Every build gets the package's real singleton, settings type and audit convertor, and a loader
stand-in that hands out whatever catalogue the benchmark put in front of it, so the load pass
measures the events module and not the file reading.
"""

from __future__ import annotations

import importlib
import importlib.util
import sys
import types
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from bench.inputs import Catalogue

REPO = Path(__file__).resolve().parent.parent
# The peers load exactly as the tests load them.
sys.path.insert(0, str(REPO / "tests"))
from support.loading import CONVERTOR_NAME, DECORATORS_NAME, EVENTS_NAME, TYPES_NAME  # noqa: E402
from support.loading import LOADER_NAME as LOADER_NAME  # noqa: E402
from support.loading import REFERENCE_PATH as REFERENCE_PATH  # noqa: E402
from support.loading import native_path as native_path  # noqa: E402
from support.loading import siblings_installed as installed  # noqa: E402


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


def execute(path: Path, siblings: dict[str, types.ModuleType]) -> types.ModuleType:
    """A new module object executed from ``path`` under the events module's dotted name."""
    spec = importlib.util.spec_from_file_location(EVENTS_NAME, path)
    if spec is None or spec.loader is None:
        raise ImportError(f"cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    with installed(siblings):
        spec.loader.exec_module(module)
    return module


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
