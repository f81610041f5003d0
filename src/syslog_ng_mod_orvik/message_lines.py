"""The fields syslog-ng gives a message read from one raw line of a file.

``audit_fields`` takes an auditd record as written in RAW format (``type=SYSCALL msg=audit(...):
...``), read with ``flags(no-parse)`` and parsed by ``linux-audit-parser(prefix(".auditd."))``;
``syslog_fields`` takes an RFC 3164 line as syslog-ng's default parser reads it (with
``keep-hostname(yes)``).  Both give the name-value pairs the message holds afterwards and the
priority macros (FACILITY, LEVEL, FACILITY_NUM, LEVEL_NUM, PRI), all as bytes.  Left out are the
pairs the source sets whatever the line says (HOST_FROM, SOURCE, FILE_NAME).  HOST is the line's
own host name when syslog-ng takes one from it, else ``local_host`` (syslog-ng's own name, short
form, as with ``use-fqdn(no)``).

What the installed syslog-ng adds is asked of it (``syslog_ng_probe``), unless ``reading`` says:
syslog-ng 4 gives every message TRANSPORT and MSGFORMAT and keeps a line with a malformed
``<PRI>`` whole, as a user.notice message without a program; 3.38 refuses that line (LineError)
and adds neither pair, which is also the reading where no syslog-ng answers.
"""

from __future__ import annotations

import re
import socket

from syslog_ng_mod_orvik import syslog_ng_probe
from syslog_ng_mod_orvik.syslog_ng_probe import Reading

__all__ = ["audit_fields", "kv_fields", "syslog_fields", "priority_fields", "priority_name", "priority_number", "AUDIT_PREFIX", "DEFAULT_PRI",
           "LineError", "Reading", "REFUSING_READING", "installed_or_refusing_reading"]

AUDIT_PREFIX = b".auditd."
# Neither pair added, a malformed <PRI> refused: syslog-ng 3.38's reading.
REFUSING_READING = Reading(transport_fields=False, keeps_bad_priority=False)
_FILE_TRANSPORT = b"local+file"


def installed_or_refusing_reading(reading: Reading | None = None) -> Reading:
    """``reading``, else the installed syslog-ng's, else (no syslog-ng answers) the refusing one."""
    return reading if reading is not None else syslog_ng_probe.installed_reading() or REFUSING_READING


class LineError(ValueError):
    """A line syslog-ng refuses: it logs an error in its place."""


def _local_host() -> bytes:
    return socket.gethostname().split(".", 1)[0].encode("utf-8", "replace")


# For readers of many lines, which ask once.
local_host_name = _local_host


_FACILITIES = (
    b"kern", b"user", b"mail", b"daemon", b"auth", b"syslog", b"lpr", b"news", b"uucp", b"cron",
    b"authpriv", b"ftp", b"ntp", b"security", b"console", b"solaris-cron",
    b"local0", b"local1", b"local2", b"local3", b"local4", b"local5", b"local6", b"local7",
)
_LEVELS = (b"emerg", b"alert", b"crit", b"err", b"warning", b"notice", b"info", b"debug")
# Messages read without a priority of their own get user.notice.
DEFAULT_PRI = 13


def priority_fields(pri: int) -> dict[bytes, bytes]:
    """The priority macros of a message whose priority is ``pri``: FACILITY, LEVEL, FACILITY_NUM,
    LEVEL_NUM, PRI."""
    # The facility is read through the 0x3f8 mask, as syslog's LOG_FACMASK; PRI is the number read.
    facility = (pri & 0x3F8) >> 3
    level = pri & 7
    name = _FACILITIES[facility] if facility < len(_FACILITIES) else format(facility, "x").encode()
    return {
        b"FACILITY": name,
        b"LEVEL": _LEVELS[level],
        b"FACILITY_NUM": str(facility).encode(),
        b"LEVEL_NUM": str(level).encode(),
        b"PRI": str(pri).encode(),
    }


def priority_number(facility: bytes | None, level: bytes | None) -> int | None:
    """The priority a facility and a level name stand for (user and notice for a missing one);
    None for a name syslog-ng does not know."""
    try:
        f = _FACILITIES.index(facility) if facility is not None else 1
        n = _LEVELS.index(level) if level is not None else 5
    except ValueError:
        return None
    return f * 8 + n


def priority_name(pri: int) -> str:
    """``facility.level`` as syslog-ng names them (a facility without a name in hex)."""
    fields = priority_fields(pri)
    return f"{fields[b'FACILITY'].decode()}.{fields[b'LEVEL'].decode()}"


# --------------------------------------------------------------------------- audit records

_KEY_CHARS = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-")
_SPACE = 0x20
_QUOTES = (0x22, 0x27)
_ESCAPES = {ord("n"): b"\n", ord("t"): b"\t", ord("r"): b"\r", ord("b"): b"\b", ord("f"): b"\f",
            ord("\\"): b"\\"}
# Fields the kernel writes hex-encoded when their text needs it; a0, a1, ... are execve's
# arguments (and any field named a<digit>...).
_HEX_FIELDS = frozenset((b"name", b"proctitle", b"comm", b"dir", b"path", b"data", b"old", b"new", b"ocomm"))
_HEX = re.compile(rb"(?:[0-9A-Fa-f]{2})*")


def _key_before(line: bytes, equals: int, floor: int) -> tuple[int, int]:
    """The key ending at the ``=`` at ``equals`` (spaces before the ``=`` allowed), not reaching
    below ``floor``: (start, end), empty when no key character stands there."""
    end = equals
    while end > floor and line[end - 1] == _SPACE:
        end -= 1
    start = end
    while start > floor and line[start - 1] in _KEY_CHARS:
        start -= 1
    return start, end


def _key_follows(line: bytes, at: int) -> bool:
    """Whether a key and its ``=`` start right after the space at ``at``."""
    i = at + 1
    n = len(line)
    while i < n and line[i] == _SPACE:
        i += 1
    start = i
    while i < n and line[i] in _KEY_CHARS:
        i += 1
    if i == start:
        return False
    while i < n and line[i] == _SPACE:
        i += 1
    return i < n and line[i] == 0x3D


def _quoted(line: bytes, start: int) -> tuple[bytes, int] | None:
    """The quoted value opening at ``start``, unescaped, and the index of its closing quote."""
    quote = line[start]
    out = bytearray()
    i = start + 1
    n = len(line)
    while i < n:
        ch = line[i]
        if ch == quote:
            return bytes(out), i
        if ch == 0x5C and i + 1 < n:
            nxt = line[i + 1]
            if nxt == quote:
                out.append(quote)
            else:
                escaped = _ESCAPES.get(nxt)
                if escaped is None:
                    out += line[i:i + 2]
                else:
                    out += escaped
            i += 2
            continue
        out.append(ch)
        i += 1
    return None


def _pairs(line: bytes) -> list[tuple[bytes, bytes, bool]]:
    """(key, value, was quoted) in line order, as syslog-ng's key=value scanner reads them."""
    out: list[tuple[bytes, bytes, bool]] = []
    n = len(line)
    pos = 0
    while True:
        equals = line.find(b"=", pos)
        while equals >= 0:
            start, end = _key_before(line, equals, pos)
            if end > start:
                break
            equals = line.find(b"=", equals + 1)
        if equals < 0:
            return out
        key = line[start:end]
        pos = equals + 1
        value_start = pos
        while value_start < n and line[value_start] == _SPACE:
            value_start += 1
        if value_start < n and line[value_start] in _QUOTES:
            found = _quoted(line, value_start)
            if found is not None and (found[1] + 1 == n or line[found[1] + 1] == _SPACE):
                out.append((key, found[0], True))
                pos = found[1] + 1
                continue
            if found is None:
                # Unterminated: the rest of the line, quote and all.
                value = line[value_start:]
            else:
                # Text glued to the closing quote: taken as written, up to and with the next space.
                space = line.find(b" ", found[1] + 1)
                value = line[value_start:] if space < 0 else line[value_start:space + 1]
            out.append((key, value, False))
            pos = value_start + 1
            continue
        i = pos
        while i < n and not (line[i] == _SPACE and _key_follows(line, i)):
            i += 1
        out.append((key, line[pos:i].strip(b" "), False))
        pos = i


def kv_fields(text: bytes, prefix: bytes) -> dict[bytes, bytes]:
    """The pairs syslog-ng's ``kv-parser(prefix(PREFIX))`` sets from ``text``: the scanner
    linux-audit-parser shares, without the hex decoding that is the audit parser's own."""
    return {prefix + key: value for key, value, _ in _pairs(text)}


def _needs_hex(text: bytes) -> bool:
    # What the kernel encodes: a quote, a control character, a space or anything above 0x7e.
    return any(ch == 0x22 or ch < 0x21 or ch > 0x7E for ch in text)


def _decoded(key: bytes, value: bytes) -> bytes:
    """A hex-encoded value of a field the kernel encodes, decoded when it decodes to UTF-8 text
    that the kernel would have had to encode; else the value as written."""
    hexable = key in _HEX_FIELDS or (len(key) > 1 and key[0] == 0x61 and 0x30 <= key[1] <= 0x39)
    if not hexable or not _HEX.fullmatch(value):
        return value
    # NUL separates proctitle's arguments; it becomes a tab.
    text = bytes.fromhex(value.decode("ascii")).replace(b"\0", b"\t")
    try:
        text.decode("utf-8")
    except UnicodeDecodeError:
        return value
    return text if _needs_hex(text) else value


def audit_fields(line: bytes | str, local_host: bytes | None = None,
                 reading: Reading | None = None) -> dict[bytes, bytes]:
    """The fields of one RAW audit record: every ``.auditd.`` field, MESSAGE, HOST and the
    priority macros (user.notice: records carry no priority)."""
    raw = line.encode("utf-8") if isinstance(line, str) else line
    raw = raw.rstrip(b"\n")
    fields: dict[bytes, bytes] = {
        b"HOST": _local_host() if local_host is None else local_host,
        b"MESSAGE": raw,
    }
    if installed_or_refusing_reading(reading).transport_fields:
        fields.update({b"TRANSPORT": _FILE_TRANSPORT, b"MSGFORMAT": b"raw"})
    for key, value, quoted in _pairs(raw):
        fields[AUDIT_PREFIX + key] = value if quoted else _decoded(key, value)
    fields.update(priority_fields(DEFAULT_PRI))
    return fields


# --------------------------------------------------------------------------- syslog lines

_MONTHS = (b"jan", b"feb", b"mar", b"apr", b"may", b"jun", b"jul", b"aug", b"sep", b"oct", b"nov", b"dec")
# Day: two digits or a space and a digit; the time has two digits each; ranges are not checked.
_BSD_STAMP = re.compile(rb"[A-Z][A-Za-z]{2} [ 0-9][0-9] (?:[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}(?!\.)"
                        rb"|[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?(?: [0-9]{4}(?= ))?)")
_ISO_STAMP = re.compile(rb"[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?"
                        rb"(?:Z|[+-][0-9]{2}:[0-9]{2})?")
# syslog-ng keeps a host name in a fixed buffer; a longer word is no host name.
_HOST_LIMIT = 255
_SEQUENCE = re.compile(rb"([0-9]*): ")
_HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")


def _stamp_end(line: bytes, pos: int) -> int | None:
    match = _BSD_STAMP.match(line, pos)
    if match is not None and line[pos:pos + 3].lower() in _MONTHS:
        return match.end()
    match = _ISO_STAMP.match(line, pos)
    return match.end() if match is not None else None


def _skip(line: bytes, pos: int, char: int) -> int:
    while pos < len(line) and line[pos] == char:
        pos += 1
    return pos


def syslog_fields(line: bytes | str, local_host: bytes | None = None,
                  reading: Reading | None = None) -> dict[bytes, bytes]:
    """The fields of one RFC 3164 line: HOST, PROGRAM, PID (when the line has ``[...]`` after the
    program name), LEGACY_MSGHDR, MESSAGE, ``.SDATA.meta.sequenceId`` (for ``<PRI>NNN: ``) and
    the priority macros.  A line without ``<PRI>`` gets user.notice.  A malformed ``<PRI>``
    raises LineError where syslog-ng refuses the line."""
    raw = line.encode("utf-8") if isinstance(line, str) else line
    raw = raw.rstrip(b"\n")
    how = installed_or_refusing_reading(reading)
    fields: dict[bytes, bytes] = {}
    if how.transport_fields:
        fields.update({b"TRANSPORT": _FILE_TRANSPORT, b"MSGFORMAT": b"rfc3164"})
    n = len(raw)
    pos = 0
    pri = DEFAULT_PRI
    if raw[:1] == b"<":
        close = 1
        while close < n and 0x30 <= raw[close] <= 0x39:
            close += 1
        if close >= n or raw[close] != 0x3E:
            if not how.keeps_bad_priority:
                raise LineError(f"malformed priority: {raw[:close + 1]!r}")
            fields.update({b"HOST": _local_host() if local_host is None else local_host, b"MESSAGE": raw})
            fields.update(priority_fields(DEFAULT_PRI))
            return fields
        # syslog-ng stores the priority in 16 bits.
        pri = int(raw[1:close] or b"0") & 0xFFFF
        pos = close + 1
    sequence = _SEQUENCE.match(raw, pos)
    if sequence is not None:
        # A Cisco-style sequence number ("<13>123: ..."), kept as structured data.
        sequence_id: bytes | None = sequence[1]
        pos = sequence.end()
    else:
        sequence_id = None
    pos = _skip(raw, pos, _SPACE)
    host: bytes | None = None
    end = _stamp_end(raw, pos)
    if end is not None:
        pos = end
        if pos < n and raw[pos] == 0x3A:
            pos += 1
        pos = _skip(raw, pos, _SPACE)
        word = pos
        # A colon belongs to the name only while it may still be an IPv6 address (groups of at
        # most four hex digits).
        address = True
        group = 0
        while word < n and raw[word] not in b" [" and word - pos < _HOST_LIMIT:
            if raw[word] == 0x3A:
                if not address:
                    break
                group = 0
            else:
                group += 1
                if raw[word] not in _HEX_DIGITS or group > 4:
                    address = False
            word += 1
        if word < n and raw[word] == _SPACE:
            host = raw[pos:word]
            pos = _skip(raw, word, _SPACE)
    fields[b"HOST"] = host if host is not None else (_local_host() if local_host is None else local_host)
    if sequence_id is not None:
        fields[b".SDATA.meta.sequenceId"] = sequence_id
    if end is None and (pri & 0x3F8) == 0:
        # A kernel-facility line without a time stamp is read as the kernel's own (/dev/kmsg).
        fields[b"PROGRAM"] = b"kernel"
        fields[b"MESSAGE"] = raw[pos:]
        fields.update(priority_fields(pri))
        return fields
    header = pos
    while pos < n and raw[pos] not in b" [:":
        pos += 1
    fields[b"PROGRAM"] = raw[header:pos]
    if pos < n and raw[pos] == 0x5B:
        pid_start = pos + 1
        while pos < n and raw[pos] not in b" ]:":
            pos += 1
        if pos < n:
            fields[b"PID"] = raw[pid_start:pos]
        if pos < n and raw[pos] == 0x5D:
            pos += 1
    if pos < n and raw[pos] == 0x3A:
        pos += 1
    if pos < n and raw[pos] == _SPACE:
        pos += 1
    fields[b"LEGACY_MSGHDR"] = raw[header:pos]
    fields[b"MESSAGE"] = raw[pos:]
    fields.update(priority_fields(pri))
    return fields
