"""Reference cycles through the native objects are collected: every attribute of a catalogue function
or a singleton wrapper that can hold an arbitrary object is seen by the collector.

Each case loads the modules afresh, makes one cycle through one attribute, drops every reference of
its own and checks with a weak reference that one collection frees the lot."""

from __future__ import annotations

import gc
import importlib.util
import types
import weakref
from collections.abc import Callable
from typing import Any

import pytest

from support.loading import DECORATORS_NAME, StandIns, extension_file, load_events


class Holder:
    """An arbitrary object that refers back to what it is stored in."""

    def __init__(self, back: Any) -> None:
        self.back = back


class Text(str):
    """A str that refers back, for the attributes that insist on a str."""

    back: Any


def text_to(back: Any) -> Text:
    text = Text("name")
    text.back = back
    return text


def fresh_decorators() -> types.ModuleType:
    """The singleton module executed afresh from its file, as a second load in this process."""
    import syslog_ng_mod_orvik.common as common

    spec = importlib.util.spec_from_file_location(DECORATORS_NAME, extension_file(common, "mod_orvik_decorators"))
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def set_name(f: Any) -> None:
    f.__name__ = text_to(f)


def set_qualname(f: Any) -> None:
    f.__qualname__ = text_to(f)


def set_doc(f: Any) -> None:
    f.__doc__ = Holder(f)


def set_module(f: Any) -> None:
    f.__module__ = Holder(f)


def set_annotations(f: Any) -> None:
    f.__annotations__ = {"back": Holder(f)}


def set_annotation_entry(f: Any) -> None:
    f.__annotations__["back"] = Holder(f)


def set_dict_entry(f: Any) -> None:
    f.back = Holder(f)


def set_dict(f: Any) -> None:
    f.__dict__ = {"back": Holder(f)}


FUNCTION_CYCLES: dict[str, Callable[[Any], None]] = {
    "__name__": set_name, "__qualname__": set_qualname, "__doc__": set_doc, "__module__": set_module,
    "__annotations__": set_annotations, "__annotations__ entry": set_annotation_entry,
    "__dict__ entry": set_dict_entry, "__dict__": set_dict,
}


def collected(ref: weakref.ref[Any]) -> bool:
    gc.collect()
    return ref() is None


@pytest.mark.parametrize("member", ["__init__", "get_event_groups", "_ModOrvikEvents__process_settings"])
@pytest.mark.parametrize("make_cycle", FUNCTION_CYCLES.values(), ids=list(FUNCTION_CYCLES))
def test_a_cycle_through_a_function_attribute_is_collected(member: str, make_cycle: Callable[[Any], None]) -> None:
    module = load_events("native", StandIns(singleton=fresh_decorators().singleton))
    function = getattr(module.ModOrvikEvents, member)
    assert not isinstance(function, types.FunctionType)  # the module's own function type
    make_cycle(function)
    function_ref, module_ref = weakref.ref(function), weakref.ref(module)
    del function, module
    assert collected(function_ref) and collected(module_ref)


def cycle_through_class(wrapper: Any, cls: type) -> None:
    wrapper.back = wrapper  # written through to the class


def cycle_through_instance(wrapper: Any, cls: type) -> None:
    wrapper().back = wrapper


def cycle_through_instance_of_a_load(wrapper: Any, cls: type) -> None:
    wrapper().back = Holder(wrapper)


WRAPPER_CYCLES: dict[str, Callable[[Any, type], None]] = {
    "the wrapped class": cycle_through_class, "the instance": cycle_through_instance,
    "an object held by the instance": cycle_through_instance_of_a_load,
}


@pytest.mark.parametrize("make_cycle", WRAPPER_CYCLES.values(), ids=list(WRAPPER_CYCLES))
def test_a_cycle_through_a_singleton_wrapper_is_collected(make_cycle: Callable[[Any, type], None]) -> None:
    decorators = fresh_decorators()

    class Target:
        pass

    wrapper = decorators.singleton(Target)
    make_cycle(wrapper, Target)
    class_ref, module_ref = weakref.ref(Target), weakref.ref(decorators)
    del wrapper, Target, decorators
    assert collected(class_ref) and collected(module_ref)


def test_the_catalogue_instance_and_its_wrapper_are_collected_with_their_module() -> None:
    module = load_events("native", StandIns(lambda: {"e": {"enabled": "1"}}, singleton=fresh_decorators().singleton))
    instance = module.ModOrvikEvents()
    instance.back = Holder(module.ModOrvikEvents)
    instance_ref, module_ref = weakref.ref(instance), weakref.ref(module)
    del instance, module
    assert collected(instance_ref) and collected(module_ref)
