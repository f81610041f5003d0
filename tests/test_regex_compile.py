"""Compiling for the bounded engine: hostile patterns compile from their text, not from what their
counts expand to, and still answer as re; a pattern past the engine's budget is refused (never
handed to re, which has no bound); a character class answers as re's whatever its members.
"""

from __future__ import annotations

import re
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from syslog_ng_mod_orvik.mod_orvik_regex import BoundedPattern, PatternTooLarge


def wide_class(count: int, start: int = 0x100) -> str:
    """A set of ``count`` separate characters (none next to another), from ``start`` up."""
    return "[" + "".join(chr(start + 2 * i) for i in range(count)) + "]"


def beyond_ranges(count: int) -> str:
    """``count`` two-character ranges past U+FFFF, where re's case-insensitive bitmap stops."""
    return "".join(f"\\U{0x10000 + 3 * i:08x}-\\U{0x10000 + 3 * i + 1:08x}" for i in range(count))


def answers_as_re(text: str, subjects: list[str], same_as: str | None = None) -> None:
    """The engine's answers are re's, for ``text`` or for ``same_as`` where re itself takes too long."""
    bp = BoundedPattern(re.compile(text), 10**9)
    assert bp.bounded, bp.fallback_reason
    pattern = re.compile(text if same_as is None else same_as)
    for subject in subjects:
        assert bp.search(subject) == (pattern.search(subject) is not None), (text[:60], subject[:60])


# name -> (pattern, subjects[, the pattern re is asked instead, where re's own search never ends]):
# each once cost the engine seconds or hundreds of MB to compile
HOSTILE: dict[str, tuple[Any, ...]] = {
    "case-insensitive BMP class in a repeat of 2,000": (
        r"(?i)(?:[\x00-\uffff]x){2000}", ["ax" * 2000, "AX" * 2000, "ax" * 1999 + "a", "\u0130X" * 2000]),
    "10,000-member class in a repeat of 5,000": (
        f"(?:{wide_class(10_000)}x){{5000}}", ["\u0100x" * 5000, "\u0100x" * 4999, "\u0102x" * 4999 + "\u0101x"]),
    "counted repeat of a group of nothing": (r"a(?:){4000000000}b", ["ab", "a", "xaby"], "ab"),
    "counted repeat of an empty capture": (r"a(){1000000000,}b", ["ab", "b"], "ab"),
    "nested counted repeats of nothing": (r"(?:(?:){100000}){100000}c", ["c", "d"], "c"),
    "a set written 3,000 times": ("(?:" + "|".join([r"[\w\u0400-\u04ff]y"] * 2 + ["z"]) + "){1000}" +
                                  r"[\w\u0400-\u04ff]" * 3000, ["\u0410y" * 1000 + "a" * 3000, "zz" * 600]),
    "every other character of a range, in 40,000 alternatives": (
        "|".join(chr(0x100 + 2 * i) for i in range(40_000)), ["\u0100", "\u0101", chr(0x100 + 2 * 39_999), "a"]),
    "alternatives sharing a 5,000-character prefix": (
        "|".join(["a" * 5000 + "b", "a" * 5000 + "c", "a" * 5000 + "d"]), ["a" * 5000 + "c", "a" * 5000 + "e"]),
}


@pytest.mark.parametrize("case", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_patterns_compile_and_answer_as_re(case: tuple[Any, ...]) -> None:
    answers_as_re(*case)


def test_the_largest_counted_repeat_under_the_budget_still_runs() -> None:
    answers_as_re("(?:ab){50000}", ["ab" * 50000, "ab" * 500 + "a", "x" + "ab" * 50000])


# name -> (pattern, what the refusal names)
REFUSED: dict[str, tuple[str, str]] = {
    "a group repeated past the instructions": (r"(?:ab){50001}", "more than 100000 instructions"),
    "nested repeats multiplying past them": (r"(?:(?:a|bc){400}x){400}", "more than 100000 instructions"),
    "an unbounded loop after a long counted one": (r"(?:a\d){30000,}(?:[ab]c){20001}", "instructions"),
    "the largest count re takes": (r"(?:ab){4294967294}", "more than 100000 instructions"),
    "a backreference does not make it re's": (r"(a)\1(?:ab){60000}", "more than 100000 instructions"),
    "twenty different sets of 27,000 characters": (
        "".join(wide_class(27_000, 0x100 + k) + "x" for k in range(20)), "character sets of more than 4 MiB"),
}


@pytest.mark.parametrize(("text", "names"), REFUSED.values(), ids=REFUSED.keys())
def test_patterns_past_the_budget_are_refused_not_left_to_re(text: str, names: str) -> None:
    with pytest.raises(PatternTooLarge, match="^too large for the bounded matcher: ") as caught:
        BoundedPattern(re.compile(text))
    assert names in str(caught.value)
    assert isinstance(caught.value, ValueError)


def test_sets_shared_by_copies_are_not_the_same_set_under_other_flags() -> None:
    # One node, compiled case-sensitively in one group and folded in the other: two classes.
    answers_as_re(r"(?:(?i:[a-k\u0100-\u0105])(?-i:[a-k\u0100-\u0105])){3}",
                  ["Aa" * 3, "aA" * 3, "\u0100\u0101" * 3, "\u0101\u0100" * 3, "aaaaaa"])


# --------------------------------------------------------------------------- class membership

CLASSES = [
    # case-insensitive ranges past U+FFFF (each once a member tested one by one)
    "[" + beyond_ranges(20_000) + "]",
    "[^" + beyond_ranges(2_000) + "]",
    "[" + beyond_ranges(500) + r"\d\s]",
    # case-insensitive ranges above U+00FF that stay in the BMP, with categories
    "[" + "".join(f"{chr(0x100 + 4 * i)}-{chr(0x102 + 4 * i)}" for i in range(3_000)) + r"\W]",
    r"[\u0370-\u03ff\u0400-\u052f\u1e00-\u1fff\u2c00-\u2c7f\ua640-\ua69f\w\D]",
    r"[^\u0100-\u024f\S\d]",
    # the same members more than once, as a set and as alternatives of one character
    "[" + r"\u0100-\u0110\u212a\d" * 50 + "]",
    "(?:" + "|".join(["\u0130", "k", "\u017f", "\\d", "\u03c2"] * 200) + ")",
]


def code_points(step: int) -> list[str]:
    """A sample of every plane, and each character the sets above name with its neighbours."""
    picked = set(range(0, 0x110000, step)) | set(range(0x10000, 0x10000 + 3 * 2_000 + 3))
    picked |= set(range(0x10000, 0x10000 + 3 * 20_000 + 3, 7))
    picked |= set(range(0x100, 0x3200)) | {0x130, 0x131, 0x17F, 0x212A, 0x3C2, 0x3C3, 0x1E9E, 0xDF}
    return [chr(c) for c in sorted(picked) if not 0xD800 <= c <= 0xDFFF]


SAMPLE = code_points(97)


@pytest.mark.parametrize("flags", [re.I, re.I | re.A, re.NOFLAG])
@pytest.mark.parametrize("text", CLASSES, ids=lambda text: text[:30])
def test_class_membership_with_many_members_is_res(text: str, flags: int) -> None:
    pattern = re.compile(f"^{text}$", flags)
    bp = BoundedPattern(pattern)
    assert bp.bounded, bp.fallback_reason
    wrong = [hex(ord(c)) for c in SAMPLE if bp.search(c) != (pattern.search(c) is not None)]
    assert not wrong, wrong[:20]


# Where case folding is busy: Latin, Greek, Cyrillic, the Kelvin sign, the end of the BMP, and
# the cased scripts past it (Deseret, Osage, Old Hungarian, Warang Citi, Medefaidrin, Adlam).
CASED = st.sampled_from([0x100, 0x130, 0x17F, 0x1E9E, 0x212A, 0x3C2, 0x400, 0xFFF0, 0x103F8, 0x10428, 0x104B0,
                         0x10C80, 0x118A0, 0x16E40, 0x1E900])
START = st.one_of(st.integers(0x80, 0x2FFFF), st.tuples(CASED, st.integers(-8, 40)).map(sum))
MEMBER = st.one_of(
    st.tuples(START, st.integers(0, 300)).map(lambda t: f"\\U{t[0]:08x}-\\U{min(t[0] + t[1], 0x10FFFF):08x}"),
    START.map(lambda c: f"\\U{c:08x}"),
    st.sampled_from([r"\d", r"\D", r"\s", r"\S", r"\w", r"\W", "a-z", "K", "_"]),
)


@settings(max_examples=200, deadline=None)
@given(st.booleans(), st.lists(MEMBER, min_size=1, max_size=40),
       st.sampled_from([re.I, re.I | re.A, re.NOFLAG]), st.lists(st.integers(0, 0x2FFFF), max_size=30))
def test_any_class_answers_as_res(negate: bool, members: list[str], flags: int, probes: list[int]) -> None:
    text = "[" + ("^" if negate else "") + "".join(members) + "]"
    pattern = re.compile(f"^{text}$", flags)
    bp = BoundedPattern(pattern)
    # the members' own bounds, the characters next to them, and their other cases
    bounds = [int(h, 16) for h in re.findall(r"\\U([0-9a-f]{8})", text)]
    codes: set[int] = set(probes)
    for c in bounds:
        codes |= {c - 1, c, c + 1}
    chars: list[Any] = []
    for c in sorted(codes):
        if 0 <= c <= 0x10FFFF and not 0xD800 <= c <= 0xDFFF:
            chars += [chr(c), chr(c).upper()[:1], chr(c).lower()[:1]]
    for char in chars:
        assert bp.search(char) == (pattern.search(char) is not None), (text, hex(ord(char)))
