"""The fields syslog-ng gives one raw auditd record, read natively for readers of many records."""

def fields(line: bytes, host: bytes, /) -> dict[bytes, bytes]:
    """The fields syslog-ng gives one RAW audit record: every .auditd. field, MESSAGE, HOST and
    the priority macros of user.notice, all bytes (``message_lines.audit_fields``)."""

def log_line(line: bytes, host: bytes, /) -> dict[bytes, bytes] | None:
    """The fields of a line of audit.log, RAW or ENRICHED: those of ``fields`` for the record
    before any U+001D, with MESSAGE the whole line; None for a line that does not start as an
    auditd record (``[node=NODE ]type=TYPE msg=audit(SECONDS:SERIAL):``)."""
