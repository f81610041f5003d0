"""The fields syslog-ng gives one RFC 3164 line, read natively for readers of many lines."""

def fields(line: bytes, host: bytes, transport_fields: bool, keeps_bad_priority: bool, /) -> dict[bytes, bytes] | None:
    """The fields syslog-ng gives one RFC 3164 line (``message_lines.syslog_fields`` with that
    reading), all bytes; None for a malformed <PRI> that syslog-ng refuses."""

def read_lines(lines: list[bytes], start: int, host: bytes, transport_fields: bool, file_template: bool,
               groups: set[bytes] | frozenset[bytes] | None, /) -> list[dict[bytes, bytes] | bytes]:
    """The fields of ``lines[start]`` and the lines after it, as ``fields`` gives them (a line end
    of CR and LF left out), up to the first line not of the kind asked for: with ``file_template``,
    lines that start with the time stamp of syslog-ng's default file template, else lines with a
    <PRI> of one to four digits.  A line whose PROGRAM ``groups`` (a set) does not hold gives that
    PROGRAM alone."""
