"""``orvik-events audit-rules``: the audit rules the enabled events need, or how the rules in
force differ from them."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import TextIO

from syslog_ng_mod_orvik.cli.audit_values import convertor
from syslog_ng_mod_orvik.cli.base import CliError, Command
from syslog_ng_mod_orvik.cli.exit_codes import RULES_DIFFER, SUCCESS
from syslog_ng_mod_orvik.cli.settings import Settings, read_settings
from syslog_ng_mod_orvik.loading import EventSettingsError, read_text_file, read_text_stream

LISTING = "audit rules listing"


def run(args: argparse.Namespace, out: TextIO) -> int:
    raw = read_settings(args)
    try:
        from syslog_ng_mod_orvik.audit_rules import audit_rules_text
    except ImportError as exc:
        raise CliError(f"audit rules are not available in this installation ({exc})") from exc
    if args.diff is not None:
        return _diff(raw, args.diff, out)
    text = audit_rules_text(raw)
    out.write(text if text.endswith("\n") or not text else text + "\n")
    return SUCCESS


def _diff(raw: dict[str, Settings], source: str, out: TextIO) -> int:
    """Compares the rules the enabled events need with ``auditctl -l`` output: the rules
    differ when some are missing or extra, or in force in an order that takes records from
    the rules they shadow."""
    from syslog_ng_mod_orvik.audit_rules import diff_rules, misordered, needed_rules, read_rules
    from syslog_ng_mod_orvik.compat_syscalls import host_interface

    try:
        # `--diff /dev/zero` or a FIFO must not read until memory runs out.
        if source == "-":
            text = read_text_stream(sys.stdin.buffer, "-", LISTING)
        else:
            text = read_text_file(Path(source), LISTING)
    except EventSettingsError as exc:
        raise CliError(str(exc)) from exc
    lines = text.splitlines()
    conv = convertor()

    def number(name: str) -> int | None:
        found = conv.convert_syscall(name)
        return int(found) if found else None

    compat = host_interface()
    compat_number = None if compat is None else compat.number
    needed = list(needed_rules(raw, compat))
    in_force = read_rules(lines)
    missing, extra = diff_rules(needed, in_force, syscall_number=number, compat_number=compat_number)
    for rule in missing:
        print(f"missing: {rule}", file=out)
    for rule in extra:
        print(f"extra: {rule}", file=out)
    # First match wins: a broad rule in force before a narrow one takes the narrow one's records.
    order = misordered(in_force, syscall_number=number, compat_number=compat_number)
    for narrow, broad in order:
        print(f"order: {narrow} must come before {broad}", file=out)
    print(f"{len(needed)} rules needed, {len(in_force)} in force: {len(missing)} missing, {len(extra)} extra",
          file=out)
    return RULES_DIFFER if missing or extra or order else SUCCESS


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--diff", metavar="FILE",
                        help="compare with the rules in force (the output of auditctl -l; - for standard input)")


COMMAND = Command(
    "audit-rules", run=run, add_arguments=_add_arguments,
    help="print the audit rules the enabled events need",
    description="Print the auditctl rules of the enabled events as a rules file (for "
                "/etc/audit/rules.d/); on x86_64 each arch=b64 rule is followed by its arch=b32 twin, "
                "naming the 32-bit calls that do the same.")
