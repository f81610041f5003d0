"""Writes every name-value pair of each message, and the priority macros, as one JSON line."""
import json
import syslogng

PRIORITY_MACROS = (b"FACILITY", b"LEVEL", b"FACILITY_NUM", b"LEVEL_NUM", b"PRI")


def _text(value):
    """A value as the matcher reads it: syslog-ng 4 gives typed values (FACILITY_NUM is an int)."""
    if isinstance(value, bytes):
        return value
    if isinstance(value, bool):
        return b"true" if value else b"false"
    return str(value).encode("utf-8", "surrogateescape")


# syslog-ng 4 takes only a subclass of its LogParser; 3.38 has none.
class FieldDump(getattr(syslogng, "LogParser", object)):
    def init(self, options):
        self.out = open(options["out"], "a", encoding="ascii")
        self.macros = None
        return True

    def deinit(self):
        self.out.close()

    def parse(self, msg):
        if self.macros is None:
            # keys() lists the message's pairs, then every macro; a blank message has only MESSAGE.
            # Asked here, not at init, where the sources' worker threads may already register names.
            self.macros = frozenset(syslogng.LogMessage(b"").keys()) - {b"MESSAGE"}
        fields = {k: msg[k] for k in msg.keys() if k not in self.macros}
        fields.update((k, msg[k]) for k in PRIORITY_MACROS)
        self.out.write(json.dumps({k.hex(): _text(v).hex() for k, v in fields.items()}) + "\n")
        self.out.flush()
        return True
