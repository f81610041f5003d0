"""syslog-ng ``python()`` parser that tags messages with the first matching catalogue event.

Configured as::

    parser p_orvik {
        python(class("syslog_ng_mod_orvik.parser.OrvikEventParser")
               options("message-type" "audit" "group-field" ".auditd.key"));
    };

``init`` reads the catalogue afresh and builds, for the configured message type, a native Matcher;
``parse`` is the native base's C method: no Python frame runs per message.
"""

from __future__ import annotations

import importlib
import re
from collections.abc import Callable, Mapping
from typing import Any, Protocol

from syslog_ng_mod_orvik.mod_orvik_matcher import FIELD_NAME_LIMIT, Matcher, ParserBase

__all__ = ["OrvikEventParser", "build_matcher", "DEFAULT_REGEX_STEP_LIMIT"]


class Logger(Protocol):
    def error(self, text: str) -> None: ...

    def info(self, text: str) -> None: ...


class _StderrLogger:
    """Used outside syslog-ng, where the ``syslogng`` module does not exist."""

    def error(self, text: str) -> None:
        import sys

        print(text, file=sys.stderr)

    def info(self, text: str) -> None:
        self.error(text)


def _make_logger() -> Logger:
    try:
        module: Any = importlib.import_module("syslogng")
        logger: Logger = module.Logger()
        return logger
    except (ImportError, AttributeError):
        return _StderrLogger()


logger: Logger = _make_logger()

# The matcher's search bound (steps of the regular-expression engine) when the option is not given.
DEFAULT_REGEX_STEP_LIMIT = 1_000_000


def _pattern_factory(step_limit: int) -> Callable[[re.Pattern[Any]], object] | None:
    """What searches the catalogue's patterns. For now None: re itself, unbounded, as before; the
    bounded engine comes in here as ``lambda p: BoundedPattern(p, step_limit)``."""
    return None


def _on_step_limit(step_limit: int) -> Callable[[str, str, object], None]:
    def report(event_id: str, field: str, searcher: object) -> None:
        logger.error(
            f"orvik parser: event {event_id!r}, key {field!r}: the expression found no answer within"
            f" {step_limit} steps; such messages do not match it (logged once until the next reload)"
        )

    return report


def build_matcher(groups: Mapping[str, Any] | None, prefix: str,
                  step_limit: int = DEFAULT_REGEX_STEP_LIMIT) -> Matcher:
    """Matcher records for the groups that ``get_event_groups`` returned for one message type."""
    return Matcher(groups, prefix, _pattern_factory(step_limit), _on_step_limit(step_limit))


# --------------------------------------------------------------------------- catalogue


def _catalogue_api() -> tuple[Any, Any, Any]:
    events: Any = importlib.import_module("syslog_ng_mod_orvik.config.mod_orvik_events")
    decorators: Any = importlib.import_module("syslog_ng_mod_orvik.common.mod_orvik_decorators")
    return events.ModOrvikEvents, decorators.replace_instance, decorators.current_instance


def _error_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


# --------------------------------------------------------------------------- options

_OPTIONS = {"message_type", "group_field", "prefix", "drop_unmatched", "regex_step_limit"}
_REQUIRED = ("message_type", "group_field")
_BOOLEANS = {"yes": True, "no": False}
# The longest field the prefix starts: <prefix>facility.
_LONGEST_SUFFIX = len("facility")


def _option_name(key: str) -> str:
    return key.replace("_", "-")


def _text(value: object) -> str:
    return value if isinstance(value, str) else str(value)


def _too_long(key: str, name: str, extra: int = 0) -> bool:
    """Logs an option naming a field syslog-ng cannot hold (its names are at most 255 bytes)."""
    try:
        size = len(name.encode("utf-8")) + extra
    except UnicodeEncodeError:
        logger.error(f"orvik parser: {_option_name(key)} {name[:40]!r} is not valid text")
        return True
    if size <= FIELD_NAME_LIMIT:
        return False
    logger.error(f"orvik parser: {_option_name(key)} {name[:40]!r}... names a field of {size} bytes;"
                 f" syslog-ng holds no field name longer than {FIELD_NAME_LIMIT}")
    return True


# --------------------------------------------------------------------------- the parser


class OrvikEventParser(ParserBase):
    """Sets ``<prefix>event``, ``<prefix>facility``, ``<prefix>severity`` and the priority of
    messages that match a catalogue event. ``parse`` is the native base's."""

    def init(self, options: Mapping[str, Any]) -> bool:
        settings = self._read_options(options)
        if settings is None:
            return False
        message_type, group_field, prefix, drop, step_limit = settings
        try:
            cls, replace_instance, current_instance = _catalogue_api()
        except Exception as exc:
            logger.error(f"orvik parser: the event catalogue cannot be imported: {_error_text(exc)}")
            return False

        in_use = current_instance(cls)
        try:
            # Built beside the one in use; it takes over only when built whole.
            bare = cls.__wrapped__
            fresh = bare.__new__(bare)
            bare.__init__(fresh)
            matcher = build_matcher(fresh.get_event_groups(message_type), prefix, step_limit)
        except Exception as exc:
            if in_use is None:
                logger.error(f"orvik parser: the event catalogue cannot be loaded: {_error_text(exc)}")
                return False
            # A failing init during a reload makes syslog-ng revert, and a failing revert aborts it.
            logger.error(
                "orvik parser: the event catalogue cannot be reloaded, keeping the one in use: "
                + _error_text(exc)
            )
            try:
                matcher = build_matcher(in_use.get_event_groups(message_type), prefix, step_limit)
            except Exception as again:
                logger.error(f"orvik parser: the event catalogue in use is unusable: {_error_text(again)}")
                return False
        else:
            replace_instance(cls, fresh)

        # The whole matcher is swapped at once; a parse running meanwhile finishes with the old one.
        self.use(matcher, group_field, drop)
        return True

    @staticmethod
    def _read_options(options: Mapping[str, Any]) -> tuple[str, str, str, bool, int] | None:
        unknown = sorted(_option_name(k) for k in options if k not in _OPTIONS)
        if unknown:
            logger.error(f"orvik parser: unknown option(s): {', '.join(unknown)}")
            return None
        values = {k: _text(v) for k, v in options.items()}
        for key in _REQUIRED:
            if not values.get(key):
                logger.error(f"orvik parser: missing option: {_option_name(key)}")
                return None
        drop_text = values.get("drop_unmatched", "no").strip().lower()
        if drop_text not in _BOOLEANS:
            logger.error(f"orvik parser: drop-unmatched must be yes or no, not {drop_text!r}")
            return None
        limit_text = values.get("regex_step_limit", str(DEFAULT_REGEX_STEP_LIMIT)).strip()
        if not limit_text.isdigit() or not limit_text.isascii() or int(limit_text) < 1:
            logger.error(f"orvik parser: regex-step-limit must be a positive integer, not {limit_text!r}")
            return None
        prefix = values.get("prefix", ".orvik.")
        if _too_long("group_field", values["group_field"]) or _too_long("prefix", prefix, _LONGEST_SUFFIX):
            return None
        return values["message_type"], values["group_field"], prefix, _BOOLEANS[drop_text], int(limit_text)

    def deinit(self) -> None:
        self.use(None, self.group_field, self.drop_unmatched)
