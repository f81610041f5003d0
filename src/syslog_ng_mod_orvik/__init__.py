"""The orvik add-on for syslog-ng: event catalogue, audit conversion and message parser."""
