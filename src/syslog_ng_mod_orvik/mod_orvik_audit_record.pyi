"""The fields syslog-ng gives one raw auditd record, read natively for readers of many records."""

def fields(line: bytes, host: bytes, /) -> dict[bytes, bytes]:
    """The fields syslog-ng gives one RAW audit record: every .auditd. field, MESSAGE, HOST and
    the priority macros of user.notice, all bytes (``message_lines.audit_fields``)."""
