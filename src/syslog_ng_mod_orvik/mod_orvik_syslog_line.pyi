"""The fields syslog-ng gives one RFC 3164 line, read natively for readers of many lines."""

def fields(line: bytes, host: bytes, transport_fields: bool, keeps_bad_priority: bool, /) -> dict[bytes, bytes] | None:
    """The fields syslog-ng gives one RFC 3164 line (``message_lines.syslog_fields`` with that
    reading), all bytes; None for a malformed <PRI> that syslog-ng refuses."""
