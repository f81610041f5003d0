"""The audit rules file that `orvik-events audit-rules` prints."""

from __future__ import annotations

from syslog_ng_mod_orvik.audit_rules import HEADER, audit_rules_text

EXEC = "-a always,exit -F arch=b64 -S execve -k exec"
ETC = "-a always,exit -F arch=b64 -S openat -F dir=/etc -F perm=wa -k etc-write"


def test_each_enabled_rule_once_in_catalogue_order_with_its_events() -> None:
    catalogue = {
        "etc-write": {"enabled": "1", "message-audit-rules": ETC},
        "off": {"enabled": "0", "message-audit-rules": "-w /tmp -p x -k off"},
        "exec-tmp": {"enabled": "1", "message-audit-rules": [EXEC, "  ", "-w /tmp -p x -k tmp"]},
        "exec-root": {"enabled": "1", "message-audit-rules": [EXEC, ETC]},
        "no-rules": {"enabled": "1"},
        "identity": {"enabled": "1", "message-audit-rules": ["-w /etc/passwd -p wa -k identity",
                                                            "-w /etc/shadow -p wa -k identity"]},
    }
    assert audit_rules_text(catalogue) == HEADER + (
        f"\n# etc-write, exec-root\n{ETC}\n"
        f"\n# exec-tmp, exec-root\n{EXEC}\n"
        "\n# exec-tmp\n-w /tmp -p x -k tmp\n"
        "\n# identity\n-w /etc/passwd -p wa -k identity\n-w /etc/shadow -p wa -k identity\n"
    )


def test_no_enabled_rules_gives_the_header_alone() -> None:
    assert audit_rules_text({"e": {"enabled": "yes", "message-audit-rules": EXEC}}) == HEADER
    assert audit_rules_text({}) == HEADER
