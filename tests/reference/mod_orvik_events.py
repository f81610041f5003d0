import re
from pathlib import Path
from typing import Dict, List, Pattern, Union

from syslog_ng_mod_orvik.common.mod_orvik_decorators import singleton
from syslog_ng_mod_orvik.common.mod_orvik_types import OrvikEventSettings
from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor
from syslog_ng_mod_orvik.config.mod_orvik_events_loader import ModOrvikEventsLoader


# The native module builds its class by calling type with the namespace alone; on 3.13 a class
# statement adds __firstlineno__ and __static_attributes__, which the call leaves out.
@singleton
class ModOrvikEvents(metaclass=lambda name, bases, namespace: type(name, bases, {
        key: value for key, value in namespace.items() if key not in ("__firstlineno__", "__static_attributes__")})):
    __syslog_facilities = {
        "kern": 0,
        "user": 1,
        "mail": 2,
        "daemon": 3,
        "auth": 4,
        "syslog": 5,
        "lpr": 6,
        "news": 7,
        "uucp": 8,
        "cron": 9,
        "authpriv": 10,
        "ftp": 11,
        "ntp": 12,
        "security": 13,
        "console": 14,
        "solaris-cron": 15,
        "local0": 16,
        "local1": 17,
        "local2": 18,
        "local3": 19,
        "local4": 20,
        "local5": 21,
        "local6": 22,
        "local7": 23,
    }
    __syslog_severities = {
        "emergency": 0,
        "critical": 2,
        "error": 3,
        "informational": 6,
        "emerg": 0,
        "alert": 1,
        "crit": 2,
        "err": 3,
        "warning": 4,
        "notice": 5,
        "info": 6,
        "debug": 7,
    }
    default_settings_dir = Path("/usr/share/syslog-ng-mod-orvik/event-settings")
    user_settings_file = Path("/etc/orvik-syslog.conf")
    default_facility = 1
    default_severity = 5
    __audit_convertor = ModOrvikAuditConvertor()

    def __init__(self, /):
        self.__settings = {}
        self.__setup()

    def syslog_facility(self, key: str) -> "int":
        return self.__syslog_facilities.get(key, self.default_facility)

    def syslog_severity(self, key: str) -> "int":
        return self.__syslog_severities.get(key, self.default_severity)

    def get_event_groups(self, message_type: str):
        return self.__settings.get(message_type)

    def __setup(self, /):
        self.__load_settings()

    def __load_settings(self, /):
        event_settings_by_id = ModOrvikEventsLoader.load_event_settings()
        for event_id, event_settings in event_settings_by_id.items():
            if event_settings["enabled"] != "1":
                continue
            self.__process_settings(event_settings)
            message_type = event_settings.get("message-type", "")
            self.__settings.setdefault(message_type, {})
            for group_value in event_settings.get("message-group-values", [""]):
                if not isinstance(group_value, str):
                    continue
                self.__settings[message_type].setdefault(group_value, []).append(event_settings)

    @staticmethod
    def __process_settings(event_settings: OrvikEventSettings, /):
        ModOrvikEvents.__ensure_value_list(event_settings)
        ModOrvikEvents.__process_severity(event_settings)
        ModOrvikEvents.__process_facility(event_settings)
        ModOrvikEvents.__process_regular_expressions(event_settings)
        ModOrvikEvents.__process_audit_settings(event_settings)

    @staticmethod
    def __process_regular_expressions(settings: OrvikEventSettings, /):
        filter_regular_expressions = settings.get("filter-regular-expressions")
        if not filter_regular_expressions:
            return
        for key, value in filter_regular_expressions.items():
            filter_regular_expressions[key] = re.compile(value)

    @staticmethod
    def __process_event_settings(event_settings: OrvikEventSettings, message_type):
        if "audit" in message_type:
            ModOrvikEvents.__process_audit_settings(event_settings)
        ModOrvikEvents.__process_severity(event_settings)
        ModOrvikEvents.__process_facility(event_settings)

    @staticmethod
    def __process_facility(event_settings: OrvikEventSettings, /):
        facility = event_settings.get("message-syslog-facility")
        if not facility:
            return
        event_settings["message-syslog-facility"] = ModOrvikEvents.__syslog_facilities.get(facility)

    @staticmethod
    def __process_severity(event_settings: OrvikEventSettings, /):
        severity = event_settings.get("message-syslog-priority")
        if not severity:
            return
        event_settings["message-syslog-priority"] = ModOrvikEvents.__syslog_severities.get(severity)

    @staticmethod
    def __process_audit_settings(event_settings: OrvikEventSettings, /):
        message_type = event_settings.get("message-type")
        if message_type != "audit":
            return
        filter_values = event_settings.get("filter-values", {})
        if not filter_values:
            return
        ModOrvikEvents.__process_audit_a2(filter_values)
        ModOrvikEvents.__process_audit_syscall(filter_values)

    @staticmethod
    def __process_audit_syscall(filter_values, /):
        if ".auditd.syscall" not in filter_values:
            return
        new_value = []
        for syscall in filter_values[".auditd.syscall"]:
            value = ModOrvikEvents.__audit_convertor.convert_syscall(syscall)
            if value:
                new_value.append(value)
        filter_values[".auditd.syscall"] = new_value

    @staticmethod
    def __ensure_value_list(event_settings: OrvikEventSettings, /):
        def ensure_list(v) -> list:
            return v if isinstance(v, list) else [v]

        first_level_keys = ("message-group-values", "message-audit-rules")
        second_level_keys = ("filter-values", "exclude-values")
        for key in first_level_keys:
            value = event_settings.get(key)
            if value:
                event_settings[key] = ensure_list(value)
        for key in second_level_keys:
            inner = event_settings.get(key, {})
            for inner_key, inner_value in inner.items():
                inner[inner_key] = ensure_list(inner_value)

    @staticmethod
    def __process_audit_a2(filter_values, /):
        if ".auditd.a2" not in filter_values:
            return
        syscall_list = filter_values.get(".auditd.syscall", [])
        if "open" not in syscall_list and "openat" not in syscall_list:
            return
        new_flags = []
        for flag_string in filter_values[".auditd.a2"]:
            if not flag_string:
                continue
            converted_flag = ModOrvikEvents.__audit_convertor.convert_open_flags(flag_string)
            if converted_flag:
                new_flags.append(str(converted_flag))
        filter_values[".auditd.a2"] = new_flags
