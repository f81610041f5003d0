"""``orvik-events``: look into the event catalogue as the package's filters will see it.

Subcommands:

``show``
    Loads the catalogue through the events module and prints its event-group index: message
    type, group value, and per event its identifier, syslog facility and severity, filter and
    exclude values (converted audit values beside the names they came from) and regular
    expressions.  ``--json`` prints one object instead (shape below).
``check``
    Loads the catalogue and reports whatever the processing turns silently into something else:
    unknown facility and severity names, syscall names and open-flag words the convertor drops,
    events filed under no group, filters left empty, open flags left unconverted, audit filters
    of events whose message type is not exactly "audit", examples and counter-examples that
    their event does not tag first or tags (run through the parser's matcher; a disabled event's
    as if it were enabled) and entries that cannot be read.  Exit status 0 when clean, 1 with
    warnings, 2 when the catalogue cannot be loaded.
``match TYPE NAME=VALUE...``, ``match TYPE --line LINE``
    One message through the parser's own matcher: the event that tags it, the fields and
    priority it sets; ``--explain`` adds every candidate event and the first check it failed.
``syscall NAME|NUMBER``, ``flags WORDS|HEX``
    The audit convertor's answer, in either direction.
``audit-rules``
    The audit rules that the catalogue's events ask for.

``show --json`` prints::

    {"message-types": {TYPE: {GROUP: [EVENT, ...], ...}, ...},
     "disabled": [EVENT-ID, ...],
     "read": {"settings-dirs": [DIR, ...], "files": [FILE, ...], "user-file": FILE | null}}

    EVENT = {"event-id": str,
             "facility": null | {"code": int | null, "written": <value as written>},
             "severity": null | {"code": int | null, "written": <value as written>},
             "filter-values": {FIELD: [{"value": <value>, "name": str | null}, ...]},
             "exclude-values": {FIELD: [<value>, ...]},
             "filter-regular-expressions": {FIELD: <pattern text>},
             "origin": {KEY: {"file": str, "line": int | null,     (with --origin only)
                              "section": str | null, "key": str | null}}}

"name" is the syscall or flag name a converted audit value came from, else null.  Objects keep
the catalogue's order.  Values that JSON cannot hold are given as their repr.
"""

from syslog_ng_mod_orvik.cli.entry_point import build_parser, main

__all__ = ["build_parser", "main"]
