"""The 32-bit calls of an x86_64 host, read as the 64-bit calls that do the same thing.

A 32-bit program's call is recorded with ``arch=40000003`` and its number in the 32-bit table:
``open`` is 5 there (2 for a 64-bit program), and ``chown32`` (212) has no 64-bit call of that
name.  The catalogue converts an event's syscall names through the 64-bit table alone, so the
parser reads the ``.auditd.syscall`` of a 32-bit record as the number of the 64-bit call of the
same effect (``open``: 2; ``chown32`` and ``chown``: chown's 92), and the event's own conditions
apply to it; ``audit_rules`` gives each 64-bit rule its 32-bit twin naming those calls.  A 32-bit
call that no 64-bit call does alone (``socketcall``, ``ipc``, ...) reads as its name, which no
converted filter holds, and a number the table lacks reads as empty.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from functools import cache

__all__ = ["ARCH_FIELD", "SYSCALL_FIELD", "CompatInterface", "dropped_name", "host_interface",
           "record_call", "syscall_translation"]

ARCH_FIELD = ".auditd.arch"
SYSCALL_FIELD = ".auditd.syscall"
_ARCH_KEY = ARCH_FIELD.encode()
_SYSCALL_KEY = SYSCALL_FIELD.encode()

# 32-bit calls that are a 64-bit call under another name: the old forms the 32-bit table kept.
_SAME_CALL = {
    "_llseek": "lseek", "_newselect": "select", "mmap2": "mmap", "ugetrlimit": "getrlimit", "umount": "umount2",
    "fstatat64": "newfstatat", "fadvise64_64": "fadvise64", "oldstat": "stat", "oldfstat": "fstat",
    "oldlstat": "lstat", "olduname": "uname", "oldolduname": "uname", "waitpid": "wait4", "readdir": "getdents",
    "sigaction": "rt_sigaction", "sigprocmask": "rt_sigprocmask", "sigpending": "rt_sigpending",
    "sigsuspend": "rt_sigsuspend", "sigreturn": "rt_sigreturn", "sys_kexec_load": "kexec_load",
}
# The 32-bit variants of a 64-bit call: 64-bit times (futex_time64), 32-bit ids (chown32), 64-bit
# offsets and sizes (stat64, clock_gettime64).
_VARIANT_SUFFIXES = ("_time64", "32", "64")


def _reads_as(name: str, native_numbers: Mapping[str, int]) -> str | None:
    if name in native_numbers:
        return name
    same = _SAME_CALL.get(name)
    if same is not None and same in native_numbers:
        return same
    for suffix in _VARIANT_SUFFIXES:
        if name.endswith(suffix) and name[:-len(suffix)] in native_numbers:
            return name[:-len(suffix)]
    return None


@dataclass(frozen=True)
class CompatInterface:
    """The 32-bit interface: its calls and the 64-bit call each one reads as."""

    arch: str  # the records' arch field, "40000003"
    numbers: Mapping[str, int]  # every 32-bit name (the kernel's and audit's) -> its number
    names: Mapping[int, str]  # number -> the name audit's tools print
    native: Mapping[int, str]  # number -> the 64-bit call it reads as; absent for none
    native_numbers: Mapping[str, int]  # the 64-bit table the catalogue converts through

    @classmethod
    def of_tables(cls, arch: str, numbers: Mapping[str, int], names: Mapping[int, str],
                  native_numbers: Mapping[str, int]) -> CompatInterface:
        native: dict[int, str] = {}
        for name, number in sorted(numbers.items()):
            found = _reads_as(name, native_numbers)
            if found is not None:
                native.setdefault(number, found)
        return cls(arch, dict(numbers), dict(names), native, dict(native_numbers))

    @property
    def arch_value(self) -> bytes:
        """The arch field as a message holds it."""
        return self.arch.encode()

    def number(self, name: str) -> int | None:
        """The 32-bit number of a 32-bit name."""
        return self.numbers.get(name)

    def reads_as(self, name: str) -> str | None:
        """The 64-bit call a 32-bit call reads as, by its 32-bit name."""
        number = self.numbers.get(name)
        return None if number is None else self.native.get(number)

    def calls_like(self, native_name: str) -> list[str]:
        """The 32-bit calls, by audit's names in number order, that read as a 64-bit call."""
        return [self.names[number] for number in sorted(self.native) if self.native[number] == native_name]

    def record_values(self) -> dict[bytes, bytes]:
        """A 32-bit record's syscall field -> the value the parser reads for it."""
        values = {}
        for number, name in self.names.items():
            native = self.native.get(number)
            value = name if native is None else str(self.native_numbers[native])
            values[str(number).encode()] = value.encode()
        return values

    def describe(self, number_text: bytes | str) -> str:
        """What a 32-bit record's syscall field stands for, in words."""
        text = number_text.decode("ascii", "replace") if isinstance(number_text, bytes) else number_text
        where = f"arch={self.arch} syscall={text}"
        name = self.names.get(int(text)) if text.isdigit() and text.isascii() else None
        if name is None:
            return f"{where} is no call of the 32-bit table"
        native = self.native.get(int(text))
        if native is None:
            return f"{where} is {name}, which no 64-bit call does alone"
        return f"{where} is the 32-bit {name}, read as the 64-bit {native}, {self.native_numbers[native]}"


def record_call(fields: Mapping[bytes, bytes]) -> str | None:
    """What the syscall field of a 32-bit record stands for, in words; None for another record."""
    interface = host_interface()
    if interface is None or fields.get(_ARCH_KEY) != interface.arch_value:
        return None
    return interface.describe(fields.get(_SYSCALL_KEY, b""))


def dropped_name(name: object) -> str | None:
    """Why the catalogue drops a 32-bit name from an event's syscall filter, and what to write
    instead; None for a name that is no 32-bit call of this host."""
    interface = host_interface()
    if interface is None or not isinstance(name, str) or interface.number(name) is None:
        return None
    native = interface.reads_as(name)
    if native is None:
        return (f"{name} is a call of the 32-bit interface that no 64-bit call does alone, so no syscall "
                "filter can name it: dropped")
    return (f"{name} is a call of the 32-bit interface, which filters name by the 64-bit call of the same "
            f"effect: dropped; write {native}, which 32-bit records of {name} are read as")


@cache
def host_interface() -> CompatInterface | None:
    """The 32-bit interface of the machine the package was built for; None where there is none."""
    from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor

    convertor = ModOrvikAuditConvertor()
    arch = convertor.compat_arch()
    if arch is None:
        return None
    numbers = convertor.compat_syscalls()
    names = {number: convertor.compat_syscall_name(str(number)) or name for name, number in numbers.items()}
    return CompatInterface.of_tables(arch, numbers, names, convertor.syscalls())


@cache
def syscall_translation() -> tuple[str, str, dict[bytes, dict[bytes, bytes]]] | None:
    """The matcher's translation: a 32-bit record's syscall field read as the 64-bit call's."""
    interface = host_interface()
    if interface is None:
        return None
    return SYSCALL_FIELD, ARCH_FIELD, {interface.arch_value: interface.record_values()}
