"""The settings of one event, as the loader hands them out and the catalogue rewrites them in place."""

from __future__ import annotations

from re import Pattern
from typing import Dict, List, TypedDict, Union

#: A single value in a settings file: TOML gives strings, integers, floats and booleans.
SettingsScalar = Union[str, int, float, bool]

#: A field's filter value: one value or a list of them.  The catalogue turns single values into
#: lists and replaces audit syscall names and open-flag words by what the audit convertor gives.
FilterValue = Union[SettingsScalar, List[SettingsScalar]]

# Functional form: the keys hold hyphens.  Not total: only "enabled" and "event-id" are always
# there, every other key is optional.
OrvikEventSettings = TypedDict(
    "OrvikEventSettings",
    {
        # The event's identifier: the name of its table in the settings files.
        "event-id": str,
        # "1" for an event that takes part, "0" for one that does not.
        "enabled": str,
        # "audit" for audit records, "syslog" for syslog lines.
        "message-type": str,
        # What the filters select the event by: the audit rule key or the program name.
        "message-group-values": Union[str, List[str]],
        # The auditctl rules that make the kernel emit the records the event needs.
        "message-audit-rules": Union[str, List[str]],
        # Field name to the value or values the field must hold.
        "filter-values": Dict[str, FilterValue],
        # Field name to the value or values that rule a message out.
        "exclude-values": Dict[str, FilterValue],
        # Facility name; the syslog facility code (0-23) or None once processed.
        "message-syslog-facility": Union[str, int, None],
        # Severity name; the syslog severity code (0-7) or None once processed.
        "message-syslog-priority": Union[str, int, None],
        # Field name to a regular expression; the compiled pattern once processed.
        "filter-regular-expressions": Dict[str, Union[str, Pattern[str]]],
    },
    total=False,
)

__all__ = ["FilterValue", "OrvikEventSettings", "SettingsScalar"]
