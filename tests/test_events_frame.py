"""The catalogue module's import-time set-up: names, class shape, methods, tables and lookups."""

from __future__ import annotations

import gc
import inspect
import re
import types
import weakref
from pathlib import Path
from typing import Any

import pytest

from support.loading import (CONVERTOR_NAME, DECORATORS_NAME, LOADER_NAME, StandIns, execute, load_events,
                             new_events_module)

IMPLS = ["native", "reference"]

# (name as written, static, by keyword, parameters, annotations by parameter, "return" annotated)
METHODS = [
    ("__init__", False, False, ["self"], {}, False),
    ("syslog_facility", False, True, ["self", "key"], {"key": str}, True),
    ("syslog_severity", False, True, ["self", "key"], {"key": str}, True),
    ("get_event_groups", False, True, ["self", "message_type"], {"message_type": str}, False),
    ("__setup", False, False, ["self"], {}, False),
    ("__load_settings", False, False, ["self"], {}, False),
    ("__process_settings", True, False, ["event_settings"], {"event_settings": "S"}, False),
    ("__process_regular_expressions", True, False, ["settings"], {"settings": "S"}, False),
    ("__process_event_settings", True, True, ["event_settings", "message_type"], {"event_settings": "S"}, False),
    ("__process_facility", True, False, ["event_settings"], {"event_settings": "S"}, False),
    ("__process_severity", True, False, ["event_settings"], {"event_settings": "S"}, False),
    ("__process_audit_settings", True, False, ["event_settings"], {"event_settings": "S"}, False),
    ("__process_audit_syscall", True, False, ["filter_values"], {}, False),
    ("__ensure_value_list", True, False, ["event_settings"], {"event_settings": "S"}, False),
    ("__process_audit_a2", True, False, ["filter_values"], {}, False),
]

FACILITIES = ["kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron", "authpriv", "ftp",
              "ntp", "security", "console", "solaris-cron"] + [f"local{i}" for i in range(8)]
SEVERITIES = {"emergency": 0, "critical": 2, "error": 3, "informational": 6, "emerg": 0, "alert": 1, "crit": 2,
              "err": 3, "warning": 4, "notice": 5, "info": 6, "debug": 7}


def stored(name: str) -> str:
    return f"_ModOrvikEvents{name}" if name.startswith("__") and not name.endswith("__") else name


class SettingsType:
    """A stand-in settings type whose identity the annotations must carry."""


@pytest.fixture(params=IMPLS)
def impl(request: pytest.FixtureRequest) -> str:
    return str(request.param)


@pytest.fixture
def standins() -> StandIns:
    return StandIns(settings_type=SettingsType)


@pytest.fixture
def module(impl: str, standins: StandIns) -> types.ModuleType:
    return load_events(impl, standins)


@pytest.fixture
def cls(module: types.ModuleType) -> type:
    return module.ModOrvikEvents.__wrapped__  # type: ignore[no-any-return]


def test_module_binds_its_names_in_order(module: types.ModuleType, standins: StandIns) -> None:
    names = [name for name in vars(module) if not name.startswith("__")]
    assert names == ["re", "Path", "Dict", "List", "Pattern", "Union", "singleton", "OrvikEventSettings",
                     "ModOrvikAuditConvertor", "ModOrvikEventsLoader", "ModOrvikEvents"]
    import typing

    assert module.re is re and module.Path is Path
    assert (module.Dict, module.List, module.Pattern, module.Union) == (
        typing.Dict, typing.List, typing.Pattern, typing.Union)
    assert module.OrvikEventSettings is SettingsType
    assert module.ModOrvikEventsLoader is standins.loader_class
    assert module.__doc__ is None


def test_class_namespace_in_order_of_definition(cls: type) -> None:
    expected = ["__module__", "_ModOrvikEvents__syslog_facilities", "_ModOrvikEvents__syslog_severities",
                "default_settings_dir", "user_settings_file", "default_facility", "default_severity",
                "_ModOrvikEvents__audit_convertor"] + [stored(m[0]) for m in METHODS]
    assert [k for k in vars(cls) if k not in ("__dict__", "__weakref__", "__doc__")] == expected
    assert cls.__name__ == cls.__qualname__ == "ModOrvikEvents"
    assert cls.__module__ == "syslog_ng_mod_orvik.config.mod_orvik_events"
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__doc__ is None


def test_class_attributes(cls: type, standins: StandIns) -> None:
    ns = vars(cls)
    assert isinstance(ns["default_settings_dir"], Path) and isinstance(ns["user_settings_file"], Path)
    assert str(ns["default_settings_dir"]) == "/usr/share/syslog-ng-mod-orvik/event-settings"
    assert str(ns["user_settings_file"]) == "/etc/orvik-syslog.conf"
    assert (ns["default_facility"], ns["default_severity"]) == (1, 5)
    assert standins.convertor_class.instances == [ns["_ModOrvikEvents__audit_convertor"]]


def test_tables_contents_and_order(cls: type) -> None:
    facilities = vars(cls)["_ModOrvikEvents__syslog_facilities"]
    assert type(facilities) is dict and list(facilities.items()) == [(n, c) for c, n in enumerate(FACILITIES)]
    severities = vars(cls)["_ModOrvikEvents__syslog_severities"]
    assert type(severities) is dict and list(severities.items()) == list(SEVERITIES.items())


@pytest.mark.parametrize("row", METHODS, ids=[m[0] for m in METHODS])
def test_method_kind_and_attributes(module: types.ModuleType, cls: type, row: tuple[Any, ...]) -> None:
    name, static, by_keyword, params, annotations, returns = row
    entry = vars(cls)[stored(name)]
    function = entry.__func__ if static else entry
    assert isinstance(entry, staticmethod) == static
    assert function.__name__ == name
    assert function.__qualname__ == f"ModOrvikEvents.{name}"
    assert function.__module__ == "syslog_ng_mod_orvik.config.mod_orvik_events"
    assert function.__doc__ is None
    expected = {p: (SettingsType if a == "S" else a) for p, a in annotations.items()}
    if returns:
        expected["return"] = "int"
    assert function.__annotations__ == expected and list(function.__annotations__) == list(expected)
    assert re.fullmatch(rf"<function ModOrvikEvents\.{name} at 0x[0-9a-f]+>", repr(function))
    signature = inspect.signature(function)
    kind = inspect.Parameter.POSITIONAL_OR_KEYWORD if by_keyword else inspect.Parameter.POSITIONAL_ONLY
    assert [(p.name, p.kind) for p in signature.parameters.values()] == [(p, kind) for p in params]
    # Through the class, the instance and the module-level name a static method is the plain function.
    if static:
        instance = cls.__new__(cls)
        assert getattr(cls, stored(name)) is function
        assert getattr(instance, stored(name)) is function
        assert getattr(module.ModOrvikEvents, stored(name)) is function


def test_instance_methods_bind_like_python_functions(cls: type) -> None:
    instance = cls.__new__(cls)
    function = vars(cls)["get_event_groups"]
    assert cls.get_event_groups is function
    bound = instance.get_event_groups
    assert isinstance(bound, types.MethodType) and bound.__self__ is instance and bound.__func__ is function
    assert str(inspect.signature(bound)) == "(message_type: str)"
    instance._ModOrvikEvents__settings = {"x": {}}
    assert instance.syslog_facility("kern") == 0 and bound.__func__(instance, "x") == {}


def test_help_shows_signature(cls: type) -> None:
    import pydoc

    text = pydoc.render_doc(cls.syslog_facility, renderer=pydoc.plaintext)
    assert "syslog_facility(self, key: str) -> 'int'" in text


def python_twin(name: str, params: list[str], by_keyword: bool) -> Any:
    """A Python function of the same signature and qualified name, for the interpreter's own messages."""
    signature = ", ".join(params) + ("" if by_keyword else ", /")
    namespace: dict[str, Any] = {}
    exec(f"def f({signature}): pass", namespace)
    function = namespace["f"]
    function.__qualname__ = f"ModOrvikEvents.{name}"
    return function


CALLS = [((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((), {"x": 1}), ((1,), {"x": 1}),
         ((1, 2), {"key": 3}), ((), {"self": 1}), ((1,), {"event_settings": 1}), ((), {"event_settings": 1}),
         ((1,), {"message_type": 2}), ((1, 2, 3), {"message_type": 2}), ((), {"filter_values": 1, "y": 2})]


@pytest.mark.parametrize("row", METHODS, ids=[m[0] for m in METHODS])
def test_argument_errors_match_python(cls: type, row: tuple[Any, ...]) -> None:
    name, static, by_keyword, params, _, _ = row
    entry = vars(cls)[stored(name)]
    function = entry.__func__ if static else entry
    twin = python_twin(name, params, by_keyword)
    for args, kwargs in CALLS:
        try:
            twin(*args, **kwargs)
        except TypeError as error:
            with pytest.raises(TypeError) as caught:
                function(*args, **kwargs)
            assert str(caught.value) == str(error), (args, kwargs)


def test_qualname_in_messages_follows_the_attribute(cls: type) -> None:
    function = vars(cls)["get_event_groups"]
    function.__qualname__ = "Other.name"
    with pytest.raises(TypeError, match=r"^Other\.name\(\) missing 2 required positional arguments: 'self' and "
                                        r"'message_type'$"):
        function()
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        function.__qualname__ = 1


@pytest.mark.parametrize(("key", "facility", "severity"), [
    ("local7", 23, 5), ("solaris-cron", 15, 5), ("kern", 0, 5), ("LOCAL7", 1, 5), ("emerg", 1, 0),
    ("emergency", 1, 0), ("informational", 1, 6), ("info", 1, 6), ("warn", 1, 5), ("Warning", 1, 5),
    ("warning", 1, 4), ("", 1, 5), (16, 1, 5), (None, 1, 5), (" user", 1, 5),
])
def test_lookups(module: types.ModuleType, key: Any, facility: int, severity: int) -> None:
    instance = module.ModOrvikEvents()
    assert instance.syslog_facility(key) == facility
    assert instance.syslog_severity(key=key) == severity


def test_lookup_of_unhashable_key_raises(module: types.ModuleType) -> None:
    instance = module.ModOrvikEvents()
    for lookup in (instance.syslog_facility, instance.syslog_severity):
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            lookup(["err"])


def test_lookups_read_through_the_instance(module: types.ModuleType) -> None:
    instance = module.ModOrvikEvents()
    instance.default_facility = 99
    instance._ModOrvikEvents__syslog_severities = {"x": 42}
    assert instance.syslog_facility("nope") == 99
    assert instance.syslog_severity("x") == 42 and instance.syslog_severity("err") == 5


def test_nothing_loaded_at_import_and_one_convertor(impl: str) -> None:
    standins = StandIns()
    module = load_events(impl, standins)
    assert standins.loads == 0 and len(standins.convertor_class.instances) == 1
    first = module.ModOrvikEvents()
    assert module.ModOrvikEvents() is first and standins.loads == 1
    cls = module.ModOrvikEvents.__wrapped__
    cls.__init__(cls.__new__(cls))
    assert len(standins.convertor_class.instances) == 1 and standins.loads == 2


def test_static_steps_read_module_globals_at_call_time(module: types.ModuleType) -> None:
    process_facility = module.ModOrvikEvents._ModOrvikEvents__process_facility
    settings = {"message-syslog-facility": "user"}
    saved = module.ModOrvikEvents
    del module.ModOrvikEvents
    with pytest.raises(NameError, match="^name 'ModOrvikEvents' is not defined$") as caught:
        process_facility(settings)
    assert caught.value.name == "ModOrvikEvents"
    module.ModOrvikEvents = types.SimpleNamespace(_ModOrvikEvents__syslog_facilities={"user": "mine"})
    process_facility(settings)
    assert settings == {"message-syslog-facility": "mine"}
    module.ModOrvikEvents = saved
    compiled: list[Any] = []
    module.re = types.SimpleNamespace(compile=lambda value: compiled.append(value) or "P")
    patterns = {"filter-regular-expressions": {"a": "x"}}
    saved._ModOrvikEvents__process_regular_expressions(patterns)
    assert compiled == ["x"] and patterns == {"filter-regular-expressions": {"a": "P"}}
    del module.ModOrvikEventsLoader
    with pytest.raises(NameError, match="^name 'ModOrvikEventsLoader' is not defined$"):
        saved()


@pytest.mark.parametrize(("blocked", "message"), [
    (DECORATORS_NAME, r"^cannot import name 'singleton' from 'syslog_ng_mod_orvik\.common\.mod_orvik_decorators' "
                      r"\(unknown location\)$"),
    (LOADER_NAME, r"^import of syslog_ng_mod_orvik\.config\.mod_orvik_events_loader halted; None in sys\.modules$"),
])
def test_missing_sibling_or_name_fails_the_import(impl: str, blocked: str, message: str) -> None:
    standins = StandIns()
    standins.modules[blocked] = types.ModuleType(blocked) if blocked == DECORATORS_NAME else None
    module = new_events_module(impl)
    with pytest.raises(ImportError, match=message):
        execute(module, standins)
    bound = [name for name in vars(module) if not name.startswith("__")]
    assert bound == ["re", "Path", "Dict", "List", "Pattern", "Union"] + (
        ["singleton", "OrvikEventSettings", "ModOrvikAuditConvertor"] if blocked == LOADER_NAME else [])


@pytest.mark.parametrize("failing", ["singleton", "convertor"])
def test_failing_component_propagates_and_binds_nothing(impl: str, failing: str) -> None:
    error = RuntimeError("refused")

    def fail(*args: Any) -> Any:
        raise error

    standins = StandIns()
    if failing == "singleton":
        standins.modules[DECORATORS_NAME].singleton = fail  # type: ignore[union-attr]
    else:
        standins.modules[CONVERTOR_NAME].ModOrvikAuditConvertor = fail  # type: ignore[union-attr]
    module = new_events_module(impl)
    with pytest.raises(RuntimeError) as caught:
        execute(module, standins)
    assert caught.value is error and "ModOrvikEvents" not in vars(module)


def test_fresh_loads_are_independent_and_collected(impl: str) -> None:
    refs = []
    for _ in range(20):
        module = load_events(impl, StandIns())
        instance = module.ModOrvikEvents()
        assert instance.syslog_facility("mail") == 2
        refs.append(weakref.ref(module))
        del module, instance
    gc.collect()
    assert all(ref() is None for ref in refs)
