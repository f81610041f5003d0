from pathlib import Path
from typing import Any, ClassVar

from syslog_ng_mod_orvik.common.mod_orvik_decorators import singleton
from syslog_ng_mod_orvik.common.mod_orvik_types import OrvikEventSettings

# The event-group index: message type -> group value -> processed event settings.
EventGroups = dict[str, list[OrvikEventSettings]]

class _ModOrvikEventsClass:
    default_settings_dir: ClassVar[Path]
    user_settings_file: ClassVar[Path]
    default_facility: ClassVar[int]
    default_severity: ClassVar[int]
    _ModOrvikEvents__settings: dict[Any, EventGroups]
    def __init__(self, /) -> None: ...
    def syslog_facility(self, key: str) -> int: ...
    def syslog_severity(self, key: str) -> int: ...
    def get_event_groups(self, message_type: str) -> EventGroups | None: ...

# What the module-level name holds: calling it yields the one instance; attributes are the class's.
ModOrvikEvents: singleton[_ModOrvikEventsClass]
