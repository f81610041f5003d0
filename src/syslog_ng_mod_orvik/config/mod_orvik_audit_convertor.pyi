"""Audit syscall names and open-flag words, converted to raw record values and back.

The tables are taken from the system headers when the package is built, so numbers and flag
values are those of the build architecture, as raw audit records of that machine carry them.
An x86_64 build also holds the syscall table of its 32-bit interface (i386), whose records carry
their own arch field and numbers.
"""

from typing import final

@final
class ModOrvikAuditConvertor:
    """Converts audit's syscall names and open-flag words into raw record values, and back."""

    def __init__(self) -> None: ...
    def convert_syscall(self, name: object, /) -> str | None:
        """The decimal syscall number of `name` ("openat" -> "257" on x86-64).

        A known syscall number in decimal passes through as its decimal text. None for an
        unknown name or number and for a non-string.
        """
    def convert_open_flags(self, text: object, /) -> str | None:
        """The lower-case hexadecimal value, without prefix, of open-flag words joined by "|".

        Blanks around words are ignored; a word may also be a "0x" number ("0x00C2" -> "c2").
        "O_RDONLY" gives "0". None for an unknown or empty word and for a non-string.
        """
    def syscall_name(self, number_text: object, /) -> str | None:
        """The syscall name, as audit prints it, of a decimal syscall number; None if unknown."""
    def open_flag_words(self, hex_text: object, /) -> str | None:
        """The open-flag words of a hexadecimal value (with or without "0x"), joined by "|" in
        the order audit prints them, with "O_RDONLY" for a zero access mode; None if the text
        is not hexadecimal or a bit set has no word."""
    def syscalls(self) -> dict[str, int]:
        """A new dict from every known syscall name to its number."""
    def compat_arch(self) -> str | None:
        """The arch field, in hexadecimal as records print it, of the build's 32-bit interface
        ("40000003", i386, on x86_64); None where the build has none."""
    def compat_syscalls(self) -> dict[str, int]:
        """A new dict from every syscall name of the 32-bit interface to its number there; empty
        where the build has none."""
    def compat_syscall_name(self, number_text: object, /) -> str | None:
        """The syscall name, as audit prints it, of a decimal number of the 32-bit interface;
        None if unknown."""
    def open_flags(self) -> dict[str, int]:
        """A new dict from every accepted open-flag word to its value."""
