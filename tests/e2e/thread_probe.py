"""Counts its calls in a threading.local and writes each count: a thread state that lives from
call to call keeps the count growing; a fresh one per call starts it at 1 every time."""
import threading

import syslogng


# syslog-ng 4 takes only a subclass of its LogParser; 3.38 has none.
class ThreadProbe(getattr(syslogng, "LogParser", object)):
    def init(self, options):
        self.out = open(options["out"], "a", encoding="ascii")
        self.local = threading.local()
        return True

    def deinit(self):
        self.out.close()

    def parse(self, msg):
        self.local.calls = getattr(self.local, "calls", 0) + 1
        self.out.write(f"{self.local.calls}\n")
        self.out.flush()
        return True
