"""Executes the events module afresh, native or pure-Python reference, beside stand-in siblings.

Both implementations are loaded the same way: a new module object from the file, with the four
sibling modules it imports replaced in ``sys.modules`` for the duration of the import only.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
import types
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from pathlib import Path
from typing import Any

EVENTS_NAME = "syslog_ng_mod_orvik.config.mod_orvik_events"
DECORATORS_NAME = "syslog_ng_mod_orvik.common.mod_orvik_decorators"
TYPES_NAME = "syslog_ng_mod_orvik.common.mod_orvik_types"
CONVERTOR_NAME = "syslog_ng_mod_orvik.config.mod_orvik_audit_convertor"
LOADER_NAME = "syslog_ng_mod_orvik.config.mod_orvik_events_loader"

REFERENCE_PATH = Path(__file__).resolve().parent.parent / "reference" / "mod_orvik_events.py"


def extension_file(package: types.ModuleType, name: str) -> Path:
    """The installed file of the extension module ``name`` inside ``package``."""
    for folder in package.__path__:
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            candidate = Path(folder) / f"{name}{suffix}"
            if candidate.exists():
                return candidate
    raise FileNotFoundError(f"{name} extension module is not installed")


def native_path() -> Path:
    """The installed catalogue module's file."""
    import syslog_ng_mod_orvik.config as config

    return extension_file(config, "mod_orvik_events")


def implementation_path(impl: str) -> Path:
    return native_path() if impl == "native" else REFERENCE_PATH


# --------------------------------------------------------------------------- stand-in siblings


def standin_singleton(cls: type) -> Any:
    """A plain-Python singleton that meets the catalogue's needs: one instance, class attributes
    read and written through it."""

    class Wrapper:
        def __init__(self) -> None:
            object.__setattr__(self, "_instance", None)

        def __call__(self) -> Any:
            if self._instance is None:
                object.__setattr__(self, "_instance", cls())
            return self._instance

        def __getattr__(self, name: str) -> Any:
            return getattr(cls, name)

        def __setattr__(self, name: str, value: Any) -> None:
            setattr(cls, name, value)

        def __delattr__(self, name: str) -> None:
            delattr(cls, name)

    wrapper = Wrapper()
    object.__setattr__(wrapper, "__wrapped__", cls)
    return wrapper


SYSCALLS: dict[str, Any] = {"open": 2, "openat": "257", "execve": 59, "unlink": "87", "zero": 0, "empty": ""}
FLAGS: dict[str, Any] = {"O_WRONLY": 1, "O_WRONLY|O_CREAT": 0x41, "O_RDWR": "2", "O_RDONLY": 0, "NONE": None}


class RecordingConvertor:
    """Converts through small fixed tables and records every call, across instances."""

    instances: list[RecordingConvertor] = []
    calls: list[tuple[str, Any]] = []

    def __init__(self) -> None:
        type(self).instances.append(self)

    def convert_syscall(self, name: Any) -> Any:
        type(self).calls.append(("convert_syscall", name))
        return SYSCALLS.get(name) if isinstance(name, str) else None

    def convert_open_flags(self, text: Any) -> Any:
        type(self).calls.append(("convert_open_flags", text))
        return FLAGS.get(text) if isinstance(text, str) else None


class StandIns:
    """One set of stand-in sibling modules; ``settings`` is what the loader hands out."""

    def __init__(
        self,
        settings: Callable[[], Any] | None = None,
        singleton: Callable[[type], Any] = standin_singleton,
        settings_type: Any = dict,
    ) -> None:
        self.settings: Callable[[], Any] = settings or dict
        self.loads = 0
        convertor = type("Convertor", (RecordingConvertor,), {"instances": [], "calls": []})
        self.convertor_class: type[RecordingConvertor] = convertor
        standins = self

        class Loader:
            @staticmethod
            def load_event_settings() -> Any:
                standins.loads += 1
                return standins.settings()

        self.loader_class = Loader
        self.modules: dict[str, types.ModuleType | None] = {
            DECORATORS_NAME: _module(DECORATORS_NAME, singleton=singleton),
            TYPES_NAME: _module(TYPES_NAME, OrvikEventSettings=settings_type),
            CONVERTOR_NAME: _module(CONVERTOR_NAME, ModOrvikAuditConvertor=convertor),
            LOADER_NAME: _module(LOADER_NAME, ModOrvikEventsLoader=Loader),
        }

    @property
    def convertor_calls(self) -> list[tuple[str, Any]]:
        return self.convertor_class.calls


def _module(name: str, **attrs: Any) -> types.ModuleType:
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    return module


@contextmanager
def siblings_installed(modules: Mapping[str, types.ModuleType | None]) -> Iterator[None]:
    """Puts the given modules in sys.modules (None blocks the import of a name) and restores it afterwards."""
    saved = {name: sys.modules.get(name) for name in modules}
    try:
        sys.modules.update(modules)  # type: ignore[arg-type]
        yield
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module


def new_events_module(impl: str, name: str = EVENTS_NAME) -> types.ModuleType:
    """A new, not yet executed module object of the chosen implementation ("native" or "reference")."""
    spec = importlib.util.spec_from_file_location(name, implementation_path(impl))
    assert spec is not None and spec.loader is not None
    return importlib.util.module_from_spec(spec)


def execute(module: types.ModuleType, standins: StandIns | None = None) -> types.ModuleType:
    """Runs the module's import-time set-up beside the stand-ins (the real siblings when None)."""
    spec = module.__spec__
    assert spec is not None and spec.loader is not None
    loader = spec.loader
    if standins is None:
        loader.exec_module(module)
    else:
        with siblings_installed(dict(standins.modules)):
            loader.exec_module(module)
    return module


def load_events(impl: str, standins: StandIns | None = None, name: str = EVENTS_NAME) -> types.ModuleType:
    """A new module object of the chosen implementation, executed beside the stand-ins."""
    return execute(new_events_module(impl, name), standins)
