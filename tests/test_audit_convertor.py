"""The audit convertor, checked against the Linux audit tools and the C library's own flags."""

from __future__ import annotations

import gc
import importlib.util
import inspect
import os
import pydoc
import random
import re
import shutil
import subprocess
import sys
import weakref
from collections.abc import Iterable
from pathlib import Path
from types import ModuleType

import pytest
from hypothesis import given
from hypothesis import strategies as st

import syslog_ng_mod_orvik.config as config
from support.loading import extension_file
from syslog_ng_mod_orvik.config.mod_orvik_audit_convertor import ModOrvikAuditConvertor

MODULE_NAME = "syslog_ng_mod_orvik.config.mod_orvik_audit_convertor"
METHODS = ("convert_syscall", "convert_open_flags", "syscall_name", "open_flag_words",
           "syscalls", "open_flags")

# The C library's open flags as the interpreter was built with them: an oracle for the values.
OS_FLAGS = {name: getattr(os, name) for name in dir(os) if re.fullmatch(r"O_[A-Z0-9_]+", name)}


@pytest.fixture(scope="module")
def conv() -> ModOrvikAuditConvertor:
    return ModOrvikAuditConvertor()


def audit_tool(name: str) -> str:
    """The path of an audit tool; missing tools fail the run in CI and skip it elsewhere."""
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if path is None:
        message = f"{name} not installed (Debian package auditd)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return path


@pytest.fixture(scope="module")
def ausyscall_table() -> dict[int, str]:
    """Number to name, as `ausyscall --dump` lists them for this machine."""
    out = subprocess.run([audit_tool("ausyscall"), "--dump"], capture_output=True, text=True,
                         check=True).stdout
    table = {int(number): name for number, name in re.findall(r"^(\d+)\s+(\S+)$", out, re.M)}
    assert len(table) > 100, out[:200]
    return table


def audit_arch() -> str:
    """The audit architecture of this interpreter: ELF machine plus the 64-bit and LE marks."""
    header = Path(sys.executable).resolve().read_bytes()[:20]
    little = header[5] == 1
    machine = int.from_bytes(header[18:20], "little" if little else "big")
    return format(machine | (0x80000000 if header[4] == 2 else 0) | (0x40000000 if little else 0),
                  "x")


def ausearch_a2_words(values: Iterable[int], openat: int, tmp_path: Path) -> dict[int, str]:
    """What `ausearch -i` prints as a2 for a raw openat record carrying each value."""
    values = list(values)
    log = tmp_path / "audit.log"
    log.write_text("".join(
        f"type=SYSCALL msg=audit(1700000000.000:{serial}): arch={audit_arch()} "
        f"syscall={openat} success=yes exit=3 a0=ffffff9c a1=7ffc0000 a2={value:x} a3=1b6 "
        f'items=1 ppid=1 pid=2 auid=0 uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 '
        f'fsgid=0 tty=pts0 ses=1 comm="t" exe="/bin/t" key=(null)\n'
        for serial, value in enumerate(values, start=1)))
    out = subprocess.run([audit_tool("ausearch"), "-i", "-if", str(log)], capture_output=True,
                         text=True, check=True).stdout
    printed = {int(serial): words
               for serial, words in re.findall(r"audit\([^)]*:(\d+)\) .* a2=(\S+)", out)}
    assert len(printed) == len(values), out[:500]
    return {value: printed[serial] for serial, value in enumerate(values, start=1)}


# ------------------------------------------------------------------------- syscalls vs audit


def test_every_syscall_audit_lists_converts_both_ways(
        conv: ModOrvikAuditConvertor, ausyscall_table: dict[int, str]) -> None:
    wrong = [(number, name, conv.convert_syscall(name), conv.convert_syscall(str(number)),
              conv.syscall_name(str(number)))
             for number, name in ausyscall_table.items()
             if (conv.convert_syscall(name), conv.convert_syscall(str(number)),
                 conv.syscall_name(str(number))) != (str(number), str(number), name)]
    assert wrong == []


def test_names_audit_also_knows_have_audits_numbers(
        conv: ModOrvikAuditConvertor, ausyscall_table: dict[int, str]) -> None:
    audit_numbers = {name: number for number, name in ausyscall_table.items()}
    table = conv.syscalls()
    assert {name: table[name] for name in audit_numbers.keys() & table.keys()} == \
        {name: audit_numbers[name] for name in audit_numbers.keys() & table.keys()}
    # The header table is the kernel's complete list, so audit knows no number beyond it.
    assert set(ausyscall_table) <= set(table.values())


# ----------------------------------------------------------------------- open flags vs audit


@pytest.fixture(scope="module")
def audit_single_bits(conv: ModOrvikAuditConvertor, ausyscall_table: dict[int, str],
                      tmp_path_factory: pytest.TempPathFactory) -> dict[int, str]:
    """audit's a2 words for each of the 32 single bits."""
    openat = {name: number for number, name in ausyscall_table.items()}["openat"]
    return ausearch_a2_words((1 << bit for bit in range(32)), openat,
                             tmp_path_factory.mktemp("bits"))


def audit_names(words: str) -> bool:
    """Whether audit printed a word for a lone bit (not just the zero access mode)."""
    return words != "O_RDONLY" and not words.startswith("0x")


def test_each_bit_is_named_exactly_as_audit_names_it(
        conv: ModOrvikAuditConvertor, audit_single_bits: dict[int, str]) -> None:
    ours = {bit: conv.open_flag_words(format(bit, "x")) for bit in audit_single_bits}
    theirs = {bit: words if audit_names(words) else None
              for bit, words in audit_single_bits.items()}
    assert ours == theirs
    assert {bit: conv.convert_open_flags(words) for bit, words in theirs.items() if words} == \
        {bit: format(bit, "x") for bit, words in theirs.items() if words}


def test_flag_sets_audit_interprets_convert_back(
        conv: ModOrvikAuditConvertor, ausyscall_table: dict[int, str],
        audit_single_bits: dict[int, str], tmp_path: Path) -> None:
    known = sum(bit for bit, words in audit_single_bits.items() if audit_names(words))
    rng = random.Random(20240611)
    values = [0, known] + [rng.getrandbits(32) for _ in range(300)]
    values += [value & known for value in values]
    openat = {name: number for number, name in ausyscall_table.items()}["openat"]
    printed = ausearch_a2_words(values, openat, tmp_path)
    back = {value: conv.convert_open_flags(words) for value, words in printed.items()}
    assert back == {value: format(value & known, "x") for value in printed}
    # Our own words for what audit can print are audit's, in its order.
    assert {value: conv.open_flag_words(format(value, "x")) for value in printed
            if value & ~known == 0} == \
        {value: words for value, words in printed.items() if value & ~known == 0}


# ------------------------------------------------------------------- open flags vs the C library


def test_flag_values_are_the_c_librarys(conv: ModOrvikAuditConvertor) -> None:
    assert OS_FLAGS, "the interpreter exposes no open flag"
    assert {name: conv.convert_open_flags(name) for name in OS_FLAGS} == \
        {name: format(value, "x") for name, value in OS_FLAGS.items()}
    assert {name: value for name, value in conv.open_flags().items()
            if not name.startswith("__")} == OS_FLAGS


@given(st.lists(st.sampled_from(sorted(OS_FLAGS)), min_size=1, max_size=8),
       st.lists(st.sampled_from(["", " ", "\t", "  \t "]), min_size=16, max_size=16))
def test_words_with_blanks_add_up(words: list[str], blanks: list[str]) -> None:
    text = "|".join(f"{blanks[2 * i % 16]}{word}{blanks[(2 * i + 1) % 16]}"
                    for i, word in enumerate(words))
    expected = 0
    for word in words:
        expected |= OS_FLAGS[word]
    assert ModOrvikAuditConvertor().convert_open_flags(text) == format(expected, "x")


@given(st.integers(min_value=0, max_value=2**32 - 1))
def test_printed_words_convert_back(value: int) -> None:
    conv = ModOrvikAuditConvertor()
    words = conv.open_flag_words(format(value, "x"))
    if words is not None:
        assert conv.convert_open_flags(words) == format(value, "x")
        assert words.startswith("O_RDONLY") == (value & os.O_ACCMODE == 0)


# ---------------------------------------------------------------------------- edge cases


class Text(str):
    """A str subclass whose str() and methods lie: the value is what counts."""

    def __str__(self) -> str:
        return "O_BOGUS"

    def split(self, *args: object, **kwargs: object) -> list[str]:
        return ["O_BOGUS"]


@pytest.mark.parametrize(("text", "expected"), [
    ("O_RDONLY", 0),
    ("O_WRONLY|O_CREAT|O_TRUNC", os.O_WRONLY | os.O_CREAT | os.O_TRUNC),
    (" O_WRONLY | O_CREAT\t|O_TRUNC ", os.O_WRONLY | os.O_CREAT | os.O_TRUNC),
    ("O_CREAT|O_CREAT", os.O_CREAT),
    ("0x00C2", 0xC2),
    ("0X0", 0),
    (" 0xdeadBEEF ", 0xDEADBEEF),
    ("0x000000000000000000001", 1),
    ("O_CREAT|0x10000000", os.O_CREAT | 0x10000000),
    (Text("O_WRONLY|O_APPEND"), os.O_WRONLY | os.O_APPEND),
    ("", None), ("   ", None), ("|", None), ("O_CREAT|", None), ("|O_CREAT", None),
    ("O_CREAT||O_EXCL", None), ("O_CREAT| |O_EXCL", None),
    ("o_creat", None), ("O_BOGUS", None), ("O_CREAT O_EXCL", None), ("O_CREAT,O_EXCL", None),
    ("241", None), ("0x", None), ("0xg1", None), ("0x-1", None), ("0x+1", None),
    ("0x1ffffffffffffffff", None), ("O_CRÉAT", None), ("\udcff", None),
    (None, None), (64, None), (b"O_CREAT", None), (["O_CREAT"], None),
])
def test_convert_open_flags_cases(conv: ModOrvikAuditConvertor, text: object,
                                  expected: int | None) -> None:
    assert conv.convert_open_flags(text) == (None if expected is None else format(expected, "x"))


@pytest.mark.parametrize(("text", "expected"), [
    ("0", "O_RDONLY"), ("0x0", "O_RDONLY"), ("000", "O_RDONLY"),
    (format(os.O_WRONLY | os.O_CREAT | os.O_TRUNC, "x"), "O_WRONLY|O_CREAT|O_TRUNC"),
    (format(os.O_RDWR | os.O_CREAT | os.O_EXCL, "X"), "O_RDWR|O_CREAT|O_EXCL"),
    (" 0x" + format(os.O_CLOEXEC, "x") + " ", "O_RDONLY|O_CLOEXEC"),
    (format(os.O_ACCMODE, "x"), "O_WRONLY|O_RDWR"),
    ("", None), ("zz", None), ("-1", None), ("+1", None), ("1 2", None), ("0x", None),
    ("1" + "0" * 16, None), (None, None), (0, None), (b"0", None),
])
def test_open_flag_words_cases(conv: ModOrvikAuditConvertor, text: object,
                               expected: str | None) -> None:
    assert conv.open_flag_words(text) == expected


def test_compound_flags_print_their_own_bits(conv: ModOrvikAuditConvertor) -> None:
    # O_SYNC and O_TMPFILE carry a named flag plus a bit audit prints as "__O_SYNC"/"__O_TMPFILE".
    for name, part in (("O_SYNC", "O_DSYNC"), ("O_TMPFILE", "O_DIRECTORY")):
        own = OS_FLAGS[name] & ~OS_FLAGS[part]
        assert conv.convert_open_flags(f"__{name}") == format(own, "x")
        assert conv.open_flag_words(format(OS_FLAGS[name], "x")) == \
            "|".join(sorted(["O_RDONLY", part, f"__{name}"],
                            key=lambda w: -1 if w == "O_RDONLY" else OS_FLAGS.get(w, own)))


def test_syscall_table_is_consistent(conv: ModOrvikAuditConvertor) -> None:
    table = conv.syscalls()
    assert len(table) > 100
    assert {name: conv.convert_syscall(name) for name in table} == \
        {name: str(number) for name, number in table.items()}
    for number in set(table.values()):
        name = conv.syscall_name(str(number))
        assert name is not None and table[name] == number
    assert conv.convert_syscall(Text("openat")) == str(table["openat"])


@pytest.mark.parametrize("name", [
    "", " openat", "openat ", "OPENAT", "open at", "sys_openat", "__NR_openat", "openät",
    "\udcff", "-1", "+0", "1.0", "0x101", "99999999", "1" * 40, "٢",
    None, 257, 257.0, b"openat", ["openat"],
])
def test_convert_syscall_unknown(conv: ModOrvikAuditConvertor, name: object) -> None:
    assert conv.convert_syscall(name) is None


def test_syscall_numbers_pass_through(conv: ModOrvikAuditConvertor) -> None:
    numbers = set(conv.syscalls().values())
    for number in numbers:
        assert conv.convert_syscall(str(number)) == str(number)
        assert conv.convert_syscall("0" + str(number)) == str(number)
    unknown = next(n for n in range(max(numbers) + 2) if n not in numbers)
    assert conv.convert_syscall(str(unknown)) is None
    assert conv.syscall_name(str(unknown)) is None
    assert [conv.syscall_name(x) for x in ("", "open", None, 2, b"2", "-2", " 2")] == [None] * 7


def test_tables_are_new_dicts(conv: ModOrvikAuditConvertor) -> None:
    for method in (conv.syscalls, conv.open_flags):
        first = method()
        first.clear()
        assert method() and method() is not method()
    assert conv.convert_syscall("openat") is not None


# ------------------------------------------------------------------------------ the type


def test_type_is_closed(conv: ModOrvikAuditConvertor) -> None:
    assert not hasattr(conv, "__dict__")
    with pytest.raises(AttributeError):
        conv.convert_syscall = lambda name: "1"  # type: ignore[method-assign]
    with pytest.raises(AttributeError):
        conv.other = 1  # type: ignore[attr-defined]
    with pytest.raises(TypeError):
        ModOrvikAuditConvertor.convert_syscall = lambda self, name: "1"  # type: ignore
    with pytest.raises(TypeError):
        type("Sub", (ModOrvikAuditConvertor,), {})
    with pytest.raises(TypeError, match=r"ModOrvikAuditConvertor\(\) takes no arguments"):
        ModOrvikAuditConvertor(1)  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        ModOrvikAuditConvertor(x=1)  # type: ignore[call-arg]
    assert ModOrvikAuditConvertor.__module__ == MODULE_NAME
    assert ModOrvikAuditConvertor.__qualname__ == "ModOrvikAuditConvertor"


@pytest.mark.parametrize(("method", "params"), [
    ("convert_syscall", ["self", "name"]), ("convert_open_flags", ["self", "text"]),
    ("syscall_name", ["self", "number_text"]), ("open_flag_words", ["self", "hex_text"]),
    ("syscalls", ["self"]), ("open_flags", ["self"]),
])
def test_methods_show_their_signatures(method: str, params: list[str]) -> None:
    function = getattr(ModOrvikAuditConvertor, method)
    assert list(inspect.signature(function).parameters) == params
    assert f"{method}(self" in pydoc.plain(pydoc.render_doc(function))
    with pytest.raises(TypeError):
        getattr(ModOrvikAuditConvertor(), method)(*(["x", "y"] if len(params) == 2 else ["x"]))


def extension_path() -> Path:
    return extension_file(config, "mod_orvik_audit_convertor")


def load_afresh() -> ModuleType:
    spec = importlib.util.spec_from_file_location(MODULE_NAME, extension_path())
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_module_loads_afresh_twice() -> None:
    first, second = load_afresh(), load_afresh()
    assert first is not second
    assert first.ModOrvikAuditConvertor is not second.ModOrvikAuditConvertor
    assert first.ModOrvikAuditConvertor is not ModOrvikAuditConvertor
    for module in (first, second):
        conv = module.ModOrvikAuditConvertor()
        assert conv.convert_syscall("openat") == ModOrvikAuditConvertor().convert_syscall("openat")
        assert conv.convert_open_flags("O_CREAT") == format(os.O_CREAT, "x")
    # Nothing outside the module keeps its type alive once the module and objects are gone.
    conv = first.ModOrvikAuditConvertor()
    gone = weakref.ref(first.ModOrvikAuditConvertor)
    del first, conv
    gc.collect()
    assert gone() is None
    assert second.ModOrvikAuditConvertor().syscall_name(
        second.ModOrvikAuditConvertor().convert_syscall("openat")) == "openat"
