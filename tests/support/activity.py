"""Whole audit events of traced commands: the SYSCALL record with its companions, as auditd
writes them in RAW format for the calls ``strace -f`` showed (Debian 12, x86_64).

Each entry: command -> (the catalogue event its SYSCALL record must get, the records).  Only the
SYSCALL record carries the rule's key; CWD, PATH, EXECVE and PROCTITLE records carry none.
"""

from __future__ import annotations

ACTIVITY: dict[str, tuple[str, list[str]]] = {
    'touch /etc/orvik-trace-touch': ('etc-write', [
        'type=SYSCALL msg=audit(1766565100.001:501): arch=c000003e syscall=257 success=yes exit=3 a0=ffffff9c a1=7ffd1c2e3a10 a2=941 a3=1b6 items=2 ppid=4200 pid=4242 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="touch" exe="/usr/bin/touch" subj=unconfined key="etc-write"',
        'type=CWD msg=audit(1766565100.001:501): cwd="/root"',
        'type=PATH msg=audit(1766565100.001:501): item=0 name="/etc/" inode=131073 dev=08:01 mode=040755 ouid=0 ogid=0 rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.001:501): item=1 name="/etc/orvik-trace-touch" inode=131209 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=CREATE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PROCTITLE msg=audit(1766565100.001:501): proctitle=746F756368002F6574632F6F7276696B2D74726163652D746F756368',
    ]),
    'sed -i s/a/b/ /etc/orvik-trace-mv (its rename)': ('etc-write', [
        'type=SYSCALL msg=audit(1766565100.002:502): arch=c000003e syscall=82 success=yes exit=0 a0=7ffd1c2e3a10 a1=7ffd1c2e3b20 a2=0 a3=0 items=4 ppid=4200 pid=4242 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="sed" exe="/usr/bin/sed" subj=unconfined key="etc-write"',
        'type=CWD msg=audit(1766565100.002:502): cwd="/root"',
        'type=PATH msg=audit(1766565100.002:502): item=0 name="/etc/" inode=131073 dev=08:01 mode=040755 ouid=0 ogid=0 rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.002:502): item=1 name="/etc/" inode=131073 dev=08:01 mode=040755 ouid=0 ogid=0 rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.002:502): item=2 name="/etc/seds5Qo8N" inode=131210 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=DELETE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.002:502): item=3 name="/etc/orvik-trace-mv" inode=131211 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=CREATE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PROCTITLE msg=audit(1766565100.002:502): proctitle=736564002D6900732F612F622F002F6574632F6F7276696B2D74726163652D6D76',
    ]),
    'useradd -M -s /usr/sbin/nologin orviktrace (rename of /etc/passwd+)': ('identity-change', [
        'type=SYSCALL msg=audit(1766565100.003:503): arch=c000003e syscall=82 success=yes exit=0 a0=7ffd1c2e3a10 a1=7ffd1c2e3b20 a2=0 a3=0 items=4 ppid=4200 pid=4242 auid=1000 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=3 comm="useradd" exe="/usr/sbin/useradd" subj=unconfined key="identity"',
        'type=CWD msg=audit(1766565100.003:503): cwd="/root"',
        'type=PATH msg=audit(1766565100.003:503): item=0 name="/etc/" inode=131073 dev=08:01 mode=040755 ouid=0 ogid=0 rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.003:503): item=1 name="/etc/" inode=131073 dev=08:01 mode=040755 ouid=0 ogid=0 rdev=00:00 nametype=PARENT cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.003:503): item=2 name="/etc/passwd+" inode=131212 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=DELETE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.003:503): item=3 name="/etc/passwd" inode=131213 dev=08:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=CREATE cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PROCTITLE msg=audit(1766565100.003:503): proctitle=2F7573722F7362696E2F75736572616464002D4D002D73002F7573722F7362696E2F6E6F6C6F67696E006F7276696B7472616365',
    ]),
    "cd '/tmp/my dir' && ./orvik-trace.sh (a #!/bin/sh script; the cwd has a space)": ('exec-from-tmp', [
        'type=SYSCALL msg=audit(1766565100.004:504): arch=c000003e syscall=59 success=yes exit=0 a0=55d0c3a1e2a0 a1=55d0c3a1e300 a2=55d0c3a1e340 a3=8 items=3 ppid=4200 pid=4242 auid=1000 uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 tty=pts0 ses=3 comm="orvik-trace.sh" exe="/usr/bin/dash" subj=unconfined key="exec-tmp"',
        'type=EXECVE msg=audit(1766565100.004:504): argc=2 a0="/bin/sh" a1="./orvik-trace.sh"',
        'type=CWD msg=audit(1766565100.004:504): cwd=2F746D702F6D7920646972',
        'type=PATH msg=audit(1766565100.004:504): item=0 name="./orvik-trace.sh" inode=655361 dev=08:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.004:504): item=1 name="/bin/sh" inode=262145 dev=08:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PATH msg=audit(1766565100.004:504): item=2 name="/lib64/ld-linux-x86-64.so.2" inode=262146 dev=08:01 mode=0100755 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0',
        'type=PROCTITLE msg=audit(1766565100.004:504): proctitle=2F62696E2F7368002E2F6F7276696B2D74726163652E7368',
    ]),
}
