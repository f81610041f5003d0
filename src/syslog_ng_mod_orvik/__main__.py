"""``python -m syslog_ng_mod_orvik``: the ``orvik-events`` command."""

from syslog_ng_mod_orvik.cli import main

raise SystemExit(main())
