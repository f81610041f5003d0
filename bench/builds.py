"""The builds under measurement, each executed as a fresh module beside the same sibling modules.

Every build gets the package's real singleton, settings type, audit convertor and loader; the
loader answers each load with whatever catalogue the benchmark put in front of it (its
``answering`` context), so the load pass measures the events module and not the file reading.
"""

from __future__ import annotations

import contextlib
import importlib
import importlib.util
import sys
import types
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from syslog_ng_mod_orvik.config.mod_orvik_events_loader import ModOrvikEventsLoader

from bench.inputs import Catalogue

REPO = Path(__file__).resolve().parent.parent
# The peers load exactly as the tests load them.
sys.path.insert(0, str(REPO / "tests"))
from support.loading import CONVERTOR_NAME as CONVERTOR_NAME  # noqa: E402
from support.loading import DECORATORS_NAME, EVENTS_NAME, TYPES_NAME  # noqa: E402
from support.loading import LOADER_NAME as LOADER_NAME  # noqa: E402
from support.loading import REFERENCE_PATH as REFERENCE_PATH  # noqa: E402
from support.loading import native_path as native_path  # noqa: E402
from support.loading import siblings_installed as installed  # noqa: E402


class Feeder:
    """Hands the loader one prepared catalogue for the next load (a second load before the next
    ``put`` is an error of the loader's)."""

    def __init__(self) -> None:
        self._answer: contextlib.ExitStack | None = None

    def put(self, catalogue: Catalogue) -> None:
        self.clear()
        self._answer = contextlib.ExitStack()
        self._answer.enter_context(ModOrvikEventsLoader.answering(catalogue))

    def clear(self) -> None:
        if self._answer is not None:
            self._answer.close()
            self._answer = None


FEEDER = Feeder()


def real_siblings() -> dict[str, types.ModuleType]:
    """The package's own singleton, settings type, convertor and loader modules."""
    return {name: importlib.import_module(name) for name in (DECORATORS_NAME, TYPES_NAME, CONVERTOR_NAME, LOADER_NAME)}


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
