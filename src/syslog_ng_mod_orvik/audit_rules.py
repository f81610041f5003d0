"""The audit rules that the enabled events need, as a file for /etc/audit/rules.d/."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

HEADER = """\
# Audit rules that the orvik event catalogue's enabled events need.
# Written by `orvik-events audit-rules`; install as /etc/audit/rules.d/orvik.rules
# and load with `augenrules --load`.
"""


def _rules_of(settings: Mapping[str, Any]) -> list[str]:
    value = settings.get("message-audit-rules")
    items = value if isinstance(value, (list, tuple)) else [value]
    return [item.strip() for item in items if isinstance(item, str) and item.strip()]


def audit_rules_text(catalogue_settings: Mapping[str, Mapping[str, Any]]) -> str:
    """Each rule once, in catalogue order, under a comment naming the events that need it.

    ``catalogue_settings`` maps event identifiers to settings as the loader gives them; an event
    takes part when its "enabled" value is the string "1", as in the catalogue.
    """
    needed_by: dict[str, list[str]] = {}
    for event_id, settings in catalogue_settings.items():
        if settings.get("enabled") != "1":
            continue
        for rule in _rules_of(settings):
            events = needed_by.setdefault(rule, [])
            if event_id not in events:
                events.append(event_id)
    blocks: list[str] = []
    previous: list[str] | None = None
    for rule, events in needed_by.items():
        # Consecutive rules of the same events share one comment.
        if events != previous:
            blocks.append(f"\n# {', '.join(events)}\n")
            previous = events
        blocks.append(rule + "\n")
    return HEADER + "".join(blocks)
