"""A tagged message as the package's syslog-ng configuration writes it to the events log, in
either of its formats: the text line of ``t_orvik_events_audit_text`` and
``t_orvik_events_syslog_text``, and the object of their JSON templates, from the message's fields
as syslog-ng holds them (an audit event's records joined by ``audit_join``).

The caller gives what the fields do not hold: the time as ``$ISODATE`` writes it and the
facility and level the message leaves with.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

__all__ = ["audit_json", "audit_text", "syslog_json", "syslog_text"]

Fields = Mapping[bytes, bytes]

_PATH_ITEMS = 5
# $(sanitize --ctrl-chars --invalid-chars '' --replacement '?'): bytes below a space; DEL and
# the bytes of UTF-8 stay.
_CONTROL = bytes(b"?"[0] if n < 0x20 else n for n in range(256))
# r_orvik_audit_rest: what a record that came alone tells after its stamp.
_STAMP = re.compile(rb"^[^)]*\): ?")

# The audit JSON template's keys, in its order; "paths" holds {"N": {"name", "nametype"}}.
_AUDIT_JSON_KEYS = ("time", "host", "event", "facility", "level", "type", "serial", "key", "syscall",
                   "syscall_name", "arch", "arch_name", "success", "exit", "uid", "uid_name", "auid", "auid_name",
                   "pid", "ppid", "ses", "tty", "comm", "exe", "cwd", "command", "proctitle", "paths", "sockaddr",
                   "message")
_AUDIT_FIELDS = {
    "type": b".auditd.type", "serial": b".orvik.audit-serial", "key": b".auditd.key",
    "syscall": b".auditd.syscall", "syscall_name": b".auditd.SYSCALL", "arch": b".auditd.arch",
    "arch_name": b".auditd.ARCH", "success": b".auditd.success", "exit": b".auditd.exit", "uid": b".auditd.uid",
    "uid_name": b".auditd.UID", "auid": b".auditd.auid", "auid_name": b".auditd.AUID", "pid": b".auditd.pid",
    "ppid": b".auditd.ppid", "ses": b".auditd.ses", "tty": b".auditd.tty", "comm": b".auditd.comm",
    "exe": b".auditd.exe", "cwd": b".auditd.cwd",
}


def _either(fields: Fields, first: bytes, second: bytes) -> bytes:
    """$(or ${first} ${second})."""
    return fields.get(first) or fields.get(second, b"")


def _command(fields: Fields) -> bytes:
    return _either(fields, b".auditd.execve.args", b".auditd.proctitle")


def _sockaddr(fields: Fields) -> bytes:
    return _either(fields, b".auditd.SADDR", b".auditd.sockaddr")


def _head(when: str, fields: Fields, event: str, facility: str, level: str) -> bytes:
    return b"%s %s %s %s.%s " % (when.encode(), fields.get(b"HOST", b""), event.encode("utf-8", "surrogateescape"),
                                  facility.encode(), level.encode())


def _named(fields: Fields, word: bytes, number: bytes, name: bytes) -> bytes:
    """`` uid=N`` and ``(NAME)``, each where its field is set (the name even without the number)."""
    value, named = fields.get(number), fields.get(name)
    return (b" %s=%s" % (word, value) if value else b"") + (b"(%s)" % named if named else b"")


def audit_text(fields: Fields, event: str, when: str, facility: str, level: str) -> bytes:
    """The events log's text line of an audit message, without its newline."""
    get = fields.get
    parts = [_head(when, fields, event, facility, level),
             b"%s audit(%s:%s)" % (get(b".auditd.type", b""), get(b".orvik.audit-time", b""),
                                   get(b".orvik.audit-serial", b""))]
    if get(b".auditd.syscall"):
        parts.append(b" syscall=" + _either(fields, b".auditd.SYSCALL", b".auditd.syscall"))
    if get(b".auditd.success"):
        parts.append(b" success=%s exit=%s" % (fields[b".auditd.success"], get(b".auditd.exit", b"")))
    parts.append(_named(fields, b"uid", b".auditd.uid", b".auditd.UID"))
    parts.append(_named(fields, b"auid", b".auditd.auid", b".auditd.AUID"))
    for word, name in ((b"exe", b".auditd.exe"), (b"cwd", b".auditd.cwd")):
        if value := get(name):
            parts.append(b' %s="%s"' % (word, value.translate(_CONTROL)))
    for item in range(_PATH_ITEMS):
        if path := get(b".auditd.path.%d.name" % item):
            parts.append(b' path="%s"(%s)' % (path.translate(_CONTROL), get(b".auditd.path.%d.nametype" % item, b"")))
    if command := _command(fields):
        parts.append(b' command="%s"' % command.translate(_CONTROL))
    if get(b".auditd.sockaddr"):
        parts.append(b" sockaddr=" + _sockaddr(fields))
    key = get(b".auditd.key")
    if key and key != b"(null)":
        parts.append(b' key="%s"' % key)
    if get(b".auditd.type") != b"SYSCALL":
        parts.append(b" " + _STAMP.sub(b"", get(b".orvik.audit-record", b""), count=1).translate(_CONTROL))
    return b"".join(parts)


def syslog_text(fields: Fields, header: bytes, event: str, when: str, facility: str, level: str) -> bytes:
    """The events log's text line of a syslog message (``header``: its $MSGHDR)."""
    return _head(when, fields, event, facility, level) + header + fields.get(b"MESSAGE", b"")


def _text(value: bytes) -> str:
    return value.decode("utf-8", "backslashreplace")


def _common(fields: Fields, event: str, when: str, facility: str, level: str) -> dict[str, Any]:
    return {"time": when, "host": _text(fields.get(b"HOST", b"")), "event": event, "facility": facility,
            "level": level}


def _omit_empty(found: dict[str, Any]) -> dict[str, Any]:
    """$(format-json --omit-empty-values): no key for an empty value, nor for an object left empty."""
    out: dict[str, Any] = {}
    for key, value in found.items():
        if isinstance(value, dict):
            value = _omit_empty(value)
        if value:
            out[key] = value
    return out


def audit_json(fields: Fields, event: str, when: str, facility: str, level: str) -> dict[str, Any]:
    """The events log's JSON object of an audit message, its keys in the template's order."""
    found = _common(fields, event, when, facility, level)
    found.update({key: _text(fields.get(name, b"")) for key, name in _AUDIT_FIELDS.items()})
    found["command"] = _text(_command(fields))
    found["proctitle"] = _text(fields.get(b".auditd.proctitle", b""))
    found["paths"] = {str(item): {"name": _text(fields.get(b".auditd.path.%d.name" % item, b"")),
                                  "nametype": _text(fields.get(b".auditd.path.%d.nametype" % item, b""))}
                      for item in range(_PATH_ITEMS)}
    found["sockaddr"] = _text(_sockaddr(fields))
    found["message"] = _text(fields.get(b"MESSAGE", b""))
    return _omit_empty({key: found[key] for key in _AUDIT_JSON_KEYS})


def syslog_json(fields: Fields, event: str, when: str, facility: str, level: str) -> dict[str, Any]:
    """The events log's JSON object of a syslog message."""
    found = _common(fields, event, when, facility, level)
    found.update(program=_text(fields.get(b"PROGRAM", b"")), pid=_text(fields.get(b"PID", b"")),
                 message=_text(fields.get(b"MESSAGE", b"")))
    return _omit_empty(found)
