"""The bounded regular-expression engine against re itself.

Wherever the engine answers (not None), its answer must be re.search's; it must answer None, not
stall, on expressions that backtrack catastrophically; and a pattern it cannot run is left to re.
"""

from __future__ import annotations

import importlib.util
import itertools
import re
import threading
import tomllib
import types
import warnings
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import syslog_ng_mod_orvik
from syslog_ng_mod_orvik.mod_orvik_regex import DEFAULT_STEP_LIMIT, BoundedPattern, backtracking_risk
from support.loading import extension_file, siblings_installed

BIG_LIMIT = 10_000_000

CATALOGUE = Path(syslog_ng_mod_orvik.__file__).parent / "catalogue"


def catalogue_patterns() -> list[str]:
    texts = []
    for path in sorted(CATALOGUE.glob("*.toml")):
        for event in tomllib.loads(path.read_text()).values():
            if isinstance(event, dict):
                texts.extend(str(text) for text in (event.get("filter-regular-expressions") or {}).values())
    return texts


PACKAGED = catalogue_patterns()


def test_the_packaged_catalogue_has_expressions() -> None:
    assert len(PACKAGED) >= 10 and r"^(?!4294967295$)\d+$" in PACKAGED


def agrees(pattern: re.Pattern[Any], subject: Any, limit: int = BIG_LIMIT) -> None:
    answer = BoundedPattern(pattern, limit).search(subject)
    if answer is not None:
        assert answer == (pattern.search(subject) is not None), (pattern, subject)


# --------------------------------------------------------------------------- generated patterns

# Characters where engines disagree: \s on U+001C..U+001F, U+0085, U+00A0, U+2028; letters and
# digits outside ASCII; the case-folding oddities (dotted and dotless i, long s, Kelvin sign,
# final sigma, micro sign); U+FFFD as decoding leaves it.
SPECIAL = "\x1c\x1d\x1e\x1f\x85\xa0\u2028\u3000\ufffd\u0130\u0131\u017f\u212a\u03c2\u03c3\u03a3\xb5\u03bc\xe9\xc9\u0660\u00b2\u2167_"
TEXT_ALPHABET = "aAbBkKsSiIxX09 \t\n-.:/" + SPECIAL + "\u037b\U00010400\U00010428"
BYTES_ALPHABET = b"aAbBkKsSiIxX09 \t\n\x0b\x0c\r-.:/\x1c\x1f\x80\x85\xa0\xc9\xe9\xff"

PATTERN_CHARS = "aAbkKsSiIx0 -:/" + SPECIAL
ESCAPES = [r"\d", r"\D", r"\s", r"\S", r"\w", r"\W", r"\.", r"\-", r"\n", r"\x1c", r"\x85", r"\xa0", r"\t", r"\\", r"\0"]
TEXT_ESCAPES = [r"\u2028", r"\u0130", r"\U00010400", r"\u212a"]
ANCHORS = ["^", "$", r"\A", r"\Z", r"\b", r"\B"]
CLASS_MEMBERS = ["a", "K", "s", "i", "0", "-", "_", r"\d", r"\s", r"\w", r"\W", r"\S", r"\]", r"\x85", "a-z", "A-Z",
                 "0-9", r"\x1c-\x1f", r"\x80-\xff", "\\\\"]
TEXT_CLASS_MEMBERS = [r"\u0100-\u017f", r"\u0130", r"\u212a", r"\U00010400-\U00010428", r"\u2028", "\u0131", "\u03c3",
                      r"\u037d-\U00010000", r"\U00010400"]


def pattern_strategy(text: bool) -> st.SearchStrategy[str]:
    chars = PATTERN_CHARS if text else "aAbkKsSiIx0 -:/\x85\xa0\xc9\xe9"
    escapes = ESCAPES + (TEXT_ESCAPES if text else [])
    members = CLASS_MEMBERS + (TEXT_CLASS_MEMBERS if text else [])
    klass = st.builds(lambda neg, items: "[" + ("^" if neg else "") + "".join(items) + "]",
                      st.booleans(), st.lists(st.sampled_from(members), min_size=1, max_size=4))
    atom = st.one_of(st.sampled_from(list(chars)), st.sampled_from(escapes), st.just("."), klass)
    group_openers = ["(", "(?:", "(?P<g>", "(?=", "(?!", "(?i:", "(?s:", "(?m:", "(?-i:", "(?x:"] + (["(?a:"] if text else [])
    quantifiers = ["", "", "*", "+", "?", "*?", "+?", "??", "{2}", "{1,3}", "{,2}", "{2,}", "{0,1}?", "{}", "{1,x}"]

    def extend(inner: st.SearchStrategy[str]) -> st.SearchStrategy[str]:
        group = st.builds(lambda o, body: o + body + ")", st.sampled_from(group_openers), inner)
        alternation = st.builds(lambda a, b: a + "|" + b, inner, inner)
        sequence = st.lists(inner, min_size=2, max_size=3).map("".join)
        quantified = st.builds(lambda item, q: item + q, st.one_of(atom, group), st.sampled_from(quantifiers))
        return st.one_of(group, alternation, sequence, quantified)

    base = st.one_of(atom, atom, st.sampled_from(ANCHORS))
    return st.recursive(base, extend, max_leaves=6)


FLAG_SETS = st.lists(st.sampled_from([re.I, re.M, re.S, re.X, re.A]), max_size=3).map(
    lambda flags: sum(set(flags), re.NOFLAG))


def compiled(text: str | bytes, flags: int) -> re.Pattern[Any]:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)  # "possible set difference": still valid
            return re.compile(text, flags)
    except (re.error, OverflowError, ValueError):
        assume(False)
        raise


SETTINGS = settings(max_examples=1500, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@SETTINGS
@given(pattern_strategy(True), FLAG_SETS, st.lists(st.text(TEXT_ALPHABET, max_size=12), min_size=1, max_size=6))
def test_generated_str_patterns_answer_as_re(text: str, flags: int, subjects: list[str]) -> None:
    pattern = compiled(text, flags)
    bp = BoundedPattern(pattern, BIG_LIMIT)
    assert bp.bounded, (text, bp.fallback_reason)
    for subject in subjects:
        agrees(pattern, subject)


@SETTINGS
@given(pattern_strategy(False), FLAG_SETS, st.lists(st.binary(max_size=12).map(
    lambda b: bytes(BYTES_ALPHABET[x % len(BYTES_ALPHABET)] for x in b)), min_size=1, max_size=6))
def test_generated_bytes_patterns_answer_as_re(text: str, flags: int, subjects: list[bytes]) -> None:
    pattern = compiled(text.encode("latin-1"), flags)
    assert BoundedPattern(pattern).bounded
    for subject in subjects:
        agrees(pattern, subject)


@settings(max_examples=300, deadline=None)
@given(st.sampled_from([re.NOFLAG, re.I, re.A, re.I | re.A]), st.integers(0, 0x10FFFF), st.integers(0, 0x10FFFF))
def test_case_folding_of_any_two_characters_is_res(flags: int, a: int, b: int) -> None:
    # Literals, sets with one member and more, and ranges, each under the flags.
    for text in (re.escape(chr(a)), "[" + re.escape(chr(a)) + "]", "[" + re.escape(chr(a)) + "_]",
                 "[^" + re.escape(chr(a)) + "_]", f"[{re.escape(chr(min(a, b)))}-{re.escape(chr(max(a, b)))}]"):
        pattern = re.compile(text, flags)
        for subject in (chr(a), chr(b), chr(a).upper()[:1], chr(a).lower()[:1]):
            agrees(pattern, subject)


@pytest.mark.parametrize("category", [r"\d", r"\D", r"\s", r"\S", r"\w", r"\W", r"\b", r"\B"])
@pytest.mark.parametrize("flags", [re.NOFLAG, re.A, re.I])
def test_categories_on_every_code_point_are_res(category: str, flags: int) -> None:
    # One subject holding every code point at once would not show which one differs.
    pattern = re.compile(category if category in (r"\b", r"\B") else f"^{category}$", flags)
    bp = BoundedPattern(pattern)
    for code in range(0, 0x110000, 1 if category in (r"\s", r"\S") else 7):
        subject = chr(code) if category not in (r"\b", r"\B") else "a" + chr(code)
        assert bp.search(subject) == (pattern.search(subject) is not None), hex(code)


@pytest.mark.parametrize("text", [r"(?:\W|a)", r"[^\w\u0130]", r"[\d\s\u212a]", r"[^a-z\u0100-\u017f]",
                                  r"[\U00010400-\U0001044f\d]", r"\u03c3", r"[^\u1e9e]"])
def test_case_insensitive_sets_on_every_code_point_are_res(text: str) -> None:
    # A set with a cased member is matched on the lowered character, categories included.
    pattern = re.compile(f"^{text}$", re.I)
    bp = BoundedPattern(pattern)
    for code in range(0, 0x110000, 3):
        assert bp.search(chr(code)) == (pattern.search(chr(code)) is not None), hex(code)


@pytest.mark.parametrize("flags", [re.I, re.I | re.A])
@pytest.mark.parametrize("text", [r"[\u037d-\U00010000]", r"[^\u037d-\U00010000]", r"[\ua7aa-\U00010000]",
                                  r"[!\U00010400]", r"[!\U00010428]", r"[!\U00010000]", r"[\d\U00010400-\U00010401]"])
def test_case_insensitive_sets_past_the_bmp_are_the_running_res(text: str, flags: int) -> None:
    # CPython's releases fold these differently (under ASCII a range past U+FFFF taking what its
    # Unicode upper case is in, or not; a capital literal past it kept as written, or lowered):
    # whichever the running re does, the engine does.
    pattern = re.compile(f"^{text}$", flags)
    bp = BoundedPattern(pattern)
    assert bp.bounded, bp.fallback_reason
    named = ["\u037b", "\u0266", "\U00010400", "\U00010401", "\U00010428", "\U00010429", "\U00010000", "!"]
    for subject in named + [chr(code) for code in range(0, 0x110000, 5)]:
        assert bp.search(subject) == (pattern.search(subject) is not None), hex(ord(subject))


class OtherRelease(types.ModuleType):
    """An re whose compiled patterns answer every search the other way round: what the regex
    module asks at import then describes the other kind of CPython release."""

    Pattern = re.Pattern

    class _Opposite:
        def __init__(self, pattern: re.Pattern[str]) -> None:
            self.pattern = pattern

        def search(self, subject: str) -> object:
            return None if self.pattern.search(subject) else subject

    def compile(self, text: str, flags: int = 0) -> _Opposite:
        return self._Opposite(re.compile(text, flags))


def test_the_case_rules_are_asked_of_re_at_import() -> None:
    # The same interpreter, told the other release's rules, folds the other way on both.
    spec = importlib.util.spec_from_file_location("syslog_ng_mod_orvik.mod_orvik_regex",
                                                  extension_file(syslog_ng_mod_orvik, "mod_orvik_regex"))
    assert spec is not None and spec.loader is not None
    fresh = importlib.util.module_from_spec(spec)
    with siblings_installed({"re": OtherRelease("re")}):
        spec.loader.exec_module(fresh)
    for text, flags, subject in [("[\u037d-\U00010000]", re.I | re.A, "\u037b"), ("[!\U00010400]", re.I, "\U00010400")]:
        pattern = re.compile(text, flags)
        assert BoundedPattern(pattern).search(subject) == (pattern.search(subject) is not None)
        assert fresh.BoundedPattern(pattern).search(subject) == (pattern.search(subject) is None), text


@pytest.mark.parametrize(("text", "flags", "subject"), [
    # re's search tries only positions whose character is in a set it takes from the pattern's
    # start, built with the global flags even inside a group that changes them.
    (r"(?a:[\S\d])", re.NOFLAG, "\x1c"), (r"(?a:[\W])", re.NOFLAG, "\xe9"), (r"(?a:\w)", re.NOFLAG, "\xe9"),
    (r"(?u:[\w])", re.A, "\xe9"), (r"((?a:[\S]x))", re.NOFLAG, "\x1cx"), (r"(?a:[\S]|y)", re.NOFLAG, "\x1c"),
    (r"(?a:[\S])?\x1c", re.NOFLAG, "\x1c"), (r"(?a:x[\S])", re.NOFLAG, "x\x1c"),
])
def test_the_start_set_re_searches_with(text: str, flags: int, subject: str) -> None:
    agrees(re.compile(text, flags), subject)
    assert BoundedPattern(re.compile(text, flags)).search(subject) is not None


@pytest.mark.parametrize("category", [rb"\d", rb"\s", rb"\w", rb"\W", rb"\b"])
def test_bytes_categories_are_ascii(category: bytes) -> None:
    pattern = re.compile(category)
    bp = BoundedPattern(pattern)
    for code in range(256):
        subject = bytes([code])
        assert bp.search(subject) == (pattern.search(subject) is not None), hex(code)


# --------------------------------------------------------------------------- the catalogue's patterns

CATALOGUE_SAMPLES = [
    "4294967295", "1000", "", "0", "1000\n", "\u0661\u0662",
    "/tmp/x", "/var/tmp/y", "/dev/shm/z", "/usr/bin/tmp/",
    "Failed password for invalid user admin from 203.0.113.5 port 51234 ssh2",
    "Failed password for root from 198.51.100.7 port 22 ssh2",
    "Invalid user  from 203.0.113.5", "Invalid user oracle from 203.0.113.5 port 4000",
    "error: maximum authentication attempts exceeded for root from 192.0.2.1 port 2222 ssh2 [preauth]",
    "pam_unix(sudo:auth): authentication failure; logname=bob uid=1000",
    "    bob : 3 incorrect password attempts ; TTY=pts/0 ; PWD=/home/bob",
    "bob : user NOT in sudoers ; TTY=pts/1", "pam_unix(su-l:auth): authentication failure",
    "Out of memory: Killed process 1234 (java) total-vm:1024kB", "Out of memory: Kill process 9 (a)b)",
    "prog[123]: segfault at 7f00 ip 00005555 sp 00007ffd error 4 in prog[5555+1000]",
    "blk_update_request: I/O error, dev sda, sector 123456", "critical medium error, dev nvme0n1, sector 42",
    "usb 1-1.2: New USB device found, idVendor=046d, idProduct=c52b, bcdDevice=12.03",
]


def long_messages() -> list[str]:
    """Realistic 4 kB messages: a sample padded with words, with spaces or without, with and
    without the end the expression looks for."""
    out = []
    for sample in CATALOGUE_SAMPLES[6:]:
        words = (sample + " ") * (4096 // (len(sample) + 1) + 1)
        out += [words[:4096], sample + " x" * 2040, sample + "x" * 4000, "x" * 4000 + sample,
                sample.replace(" ", "\u00a0") * 40, sample[:-3] + "a" * 4000]
    return out


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(PACKAGED), st.one_of(st.sampled_from(CATALOGUE_SAMPLES), st.text(TEXT_ALPHABET, max_size=40)),
       st.text(TEXT_ALPHABET, max_size=8), st.text(TEXT_ALPHABET, max_size=8))
def test_packaged_patterns_answer_as_re(text: str, sample: str, before: str, after: str) -> None:
    pattern = re.compile(text)
    assert BoundedPattern(pattern).bounded
    for subject in (sample, before + sample, sample + after, sample[: len(sample) // 2] + after):
        agrees(pattern, subject)
        agrees(re.compile(text.encode()), subject.encode("utf-8", "replace"))


@pytest.mark.parametrize("text", PACKAGED)
def test_packaged_patterns_on_4k_messages_stay_far_below_the_default_bound(text: str) -> None:
    pattern = re.compile(text)
    bp = BoundedPattern(pattern, DEFAULT_STEP_LIMIT // 100)
    for message in long_messages():
        assert bp.search(message) == (pattern.search(message) is not None), message[:60]


# --------------------------------------------------------------------------- the bound


# Too many states to remember on a 64 kB line: the counted search alone, which backtracks as re does.
OUTSIDE_THE_BUDGET = r"^(a+)+(?:bc|cb){300}$"


def test_catastrophic_expression_outside_the_memory_budget_hits_the_bound() -> None:
    pattern = re.compile(OUTSIDE_THE_BUDGET)
    assert BoundedPattern(pattern).search("a" * 50_000 + "!") is None
    assert BoundedPattern(pattern, 10_000).search("a" * 50_000 + "!") is None
    # A match found early is found whatever the length.
    assert BoundedPattern(pattern).search("a" * 50_000 + "bc" * 300) is True


@pytest.mark.parametrize("text", [r"^(a+)+$", r"^(a|a)*$", r"^(a*)*$", r"^(\w+\s?)+$", r"(.*,)+x"])
def test_a_generous_bound_gives_res_answer_on_a_short_input(text: str) -> None:
    pattern = re.compile(text)
    for subject in ("a" * 16 + "!", "a" * 16, "a b " * 5 + "!", ",,,,,,,,,,,,y", ",,x"):
        assert BoundedPattern(pattern, 10**9).search(subject) == (pattern.search(subject) is not None)
    # (a missing x answers at once, so the commas end in an x the expression cannot reach)
    assert BoundedPattern(pattern, 100).search("a" * 30 + "!" if "," not in text else "x" + "," * 30) is None


def test_one_search_leaves_nothing_for_the_next() -> None:
    # The memory of explored states is kept per thread between searches; a search whose first
    # remembered state lies past its start must not meet the states of the search before it.
    pairs = [(re.compile(text), subject) for text in (r".{1,3}0", r"(?:a|b)*c", r"(?=a*b)a", r"x*(a|b)+c")
             for subject in ("a0", "aa0", "abc", "aab", "ac", "bbc", "0")]
    for pattern, subject in pairs + pairs[::-1] + pairs[::3]:
        assert BoundedPattern(pattern).search(subject) == (pattern.search(subject) is not None), (pattern, subject)


# --------------------------------------------------------------------------- linear time

# Patterns that backtrack catastrophically or quadratically in re, each with a subject of any
# length and re's answer on it (the same at every length; re gives it at the short one below).
LONG_SUBJECTS = [
    (r"(a+)+$", lambda n: "a" * n + "!", False),
    (r"^(a+)+$", lambda n: "a" * n + "!", False),
    (r"(a+)+$", lambda n: "a" * n, True),
    (r"(a|aa)*c", lambda n: "a" * n, False),
    (r"(a|aa)*c", lambda n: "a" * n + "c", True),
    (r"(a|aa)*c", lambda n: "c" + "a" * n, True),
    (r"(\w+\s?)+$", lambda n: "ab " * (n // 3) + "!", False),
    (r"(\w+\s?)+$", lambda n: "ab " * (n // 3), True),
    (r"(x+x+)+y", lambda n: "x" * n, False),
    (r"(x+x+)+y", lambda n: "x" * n + "y", True),
    (r"error.*timeout", lambda n: "error " * (n // 6), False),
    (r"error.*timeout", lambda n: "error " * (n // 6) + "timeout", True),
    (r"error.*timeout", lambda n: "error timeout\n" + "error " * (n // 6), True),
    (r".*x", lambda n: "a" * n, False),
    (r".*x", lambda n: "a" * n + "x", True),
    (r".*x", lambda n: ("a" * 99 + "\n") * (n // 100), False),
    (r"(?:a|b)*c", lambda n: "ab" * (n // 2), False),
    (r"(?:a|b)*c", lambda n: "ab" * (n // 2) + "c", True),
    (r"\d+\.\d+z", lambda n: "1.2" * (n // 3), False),
    (r"\d+\.\d+z", lambda n: "1.2" * (n // 3) + "z", True),
    (r"\d+\.\d+\s", lambda n: "1.2" * (n // 3), False),
    (r"(.*,)+x", lambda n: "x" + "," * n, False),
    (r"(\d+)*\.", lambda n: "1" * n, False),
    (r"(?:[a-z]+[0-9]*)+!", lambda n: "a1" * (n // 2), False),
    (r"(?=(a+)+$)a", lambda n: "a" * n + "!", False),
    (r"(?!(a+)+b)a", lambda n: "a" * n + "!", True),
    (r"(?:(?!x)a)*$", lambda n: "a" * n + "!", True),
    (r"((a*)*b)*c", lambda n: "ab" * (n // 2), False),
    (r"(a|ab|b)+$", lambda n: "ab" * (n // 2) + "!", False),
    (r"(\s*\S+)+:", lambda n: "a b " * (n // 4), False),
]


@pytest.mark.parametrize(("text", "subject", "answer"), LONG_SUBJECTS)
def test_the_table_holds_res_answers(text: str, subject: Any, answer: bool) -> None:
    assert (re.search(text, subject(12)) is not None) is answer
    assert (re.search(text.encode(), subject(12).encode()) is not None) is answer


@pytest.mark.parametrize("length", [1024, 10 * 1024, 64 * 1024])
@pytest.mark.parametrize(("text", "subject", "answer"), LONG_SUBJECTS)
def test_catastrophic_and_quadratic_patterns_answer_as_re_on_long_subjects(
        text: str, subject: Any, answer: bool, length: int) -> None:
    line = subject(length)
    assert BoundedPattern(re.compile(text)).search(line) is answer
    assert BoundedPattern(re.compile(text.encode())).search(line.encode()) is answer
    wide = "\u2028" + line  # two bytes a character
    assert BoundedPattern(re.compile(text)).search(wide) is answer


# Patterns where a memory of (instruction, position) alone would answer wrongly: a lookahead whose
# body matched at one position leaves states a later call meets again; an iteration that has
# consumed nothing must fail at its end where one that has consumed something goes on.
REMEMBERED = [
    r"(?:(?=a*b)a)*b", r"^(?:(?=a*b)a)*b", r"(?:(?=[ab]*c)[ab])+c", r"(?:(?!a*c)a)*b", r"(?:(?=(a|b)*c)a)*b",
    r"^(?:(?=(?:a|ab)*c)a)+", r"(?:a(?=b*a))*b", r"(?:(?=a)a|b)*c",
    r"(?:a?b?)*c", r"(?:a??b??)*?c", r"(?:a?b?)*?c$", r"^(?:a*?b*?)*c", r"(?:(?:a|)(?:|b))*c", r"(?:a|b??)*?c",
    r"((a?)(b?))*c$", r"(?:a?(?:b|))+c", r"^(?:(?:a?)*b?)*$", r"(?:x*(?:a|b?))*c", r"(?:a{0,2}b?){2,3}c",
    r"(?:(?:a?){2}b?)*c", r"(?:(?=a?)(?:a|b)?)*c$",
]


def small_subjects() -> list[str]:
    out = [""]
    for length in range(1, 7):
        out += ["".join(chars) for chars in itertools.product("abc", repeat=length)]
    return out


SMALL_SUBJECTS = small_subjects()


@pytest.mark.parametrize("text", REMEMBERED)
def test_what_the_memory_must_tell_apart(text: str) -> None:
    pattern = re.compile(text)
    bp = BoundedPattern(pattern)
    assert bp.bounded
    for subject in SMALL_SUBJECTS + ["a" * 14 + "b", "ab" * 7 + "c", "a" * 9 + "c" + "a" * 5 + "b"]:
        assert bp.search(subject) == (pattern.search(subject) is not None), subject


def test_every_start_position_is_a_step() -> None:
    # A start position where no match can begin costs one step; the bound is reached by the
    # start positions alone.
    pattern = re.compile("b")
    assert BoundedPattern(pattern, 1_010).search("a" * 1_000 + "b") is True
    assert BoundedPattern(pattern, 990).search("a" * 1_000 + "b") is None
    # Where a match may begin, the search itself takes steps too.
    pattern = re.compile("(?:a|b)c")
    assert BoundedPattern(pattern, 990).search("a" * 1_000 + "bc") is None
    assert BoundedPattern(pattern, 10_000).search("a" * 1_000 + "bc") is True


def test_search_from_many_threads() -> None:
    bp = BoundedPattern(re.compile(r"^(a+)+$"), 50_000)
    results: list[bool | None] = []

    def work() -> None:
        for _ in range(20):
            results.append(bp.search("a" * 40_000 + "!"))
            results.append(bp.search("a" * 20))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [None, True] * 160


# --------------------------------------------------------------------------- what re keeps


@pytest.mark.parametrize(("text", "flags", "why"), [
    (r"(a)\1", re.NOFLAG, "backreference"),
    (r"(?P<x>a)(?P=x)", re.NOFLAG, "backreference"),
    (r"(?<=a)b", re.NOFLAG, "lookbehind"),
    (r"(?<!a)b", re.NOFLAG, "lookbehind"),
    (r"(a)?(?(1)b|c)", re.NOFLAG, "conditional"),
    (r"(?>a+)b", re.NOFLAG, "atomic"),
    (r"a++b", re.NOFLAG, "possessive"),
    (r"\N{EM DASH}", re.NOFLAG, "named character"),
    (r"[\N{EM DASH}x]", re.NOFLAG, "named character"),
    (rb"\w+", re.LOCALE, "LOCALE"),
    (rb"(?L:a)", re.NOFLAG, "LOCALE"),
])
def test_fallback_reports_why_and_answers_as_re(text: str | bytes, flags: int, why: str) -> None:
    pattern = re.compile(text, flags)
    bp = BoundedPattern(pattern)
    assert bp.bounded is False
    assert bp.fallback_reason is not None and why in bp.fallback_reason
    subjects: list[Any] = ["aab", "ab", "cb", "\u2014x", "b", "aa", "xy"]
    if isinstance(text, bytes):
        subjects = [s.encode("utf-8") for s in subjects]
    for subject in subjects:
        assert bp.search(subject) is (pattern.search(subject) is not None)


def test_attributes() -> None:
    pattern = re.compile(r"\d+")
    bp = BoundedPattern(pattern, 1234)
    assert bp.pattern is pattern and bp.step_limit == 1234 and bp.bounded is True and bp.fallback_reason is None
    assert BoundedPattern(pattern).step_limit == DEFAULT_STEP_LIMIT
    assert repr(bp) == f"BoundedPattern({pattern!r}, step_limit=1234)"
    with pytest.raises(AttributeError):
        bp.step_limit = 5  # type: ignore[misc]


@pytest.mark.parametrize(("args", "error"), [
    (("\\d+",), TypeError), ((None,), TypeError), ((re.compile("a"), -1), ValueError),
    ((re.compile("a"), "10"), TypeError), ((), TypeError),
])
def test_bad_arguments(args: tuple[Any, ...], error: type[Exception]) -> None:
    with pytest.raises(error):
        BoundedPattern(*args)


@pytest.mark.parametrize(("text", "subject"), [("a", b"a"), (b"a", "a"), ("a", 1), (b"a", None), ("a", bytearray(b"a"))])
def test_a_subject_of_the_wrong_type_raises_as_re(text: str | bytes, subject: Any) -> None:
    pattern = re.compile(text)
    with pytest.raises(TypeError) as expected:
        pattern.search(subject)
    with pytest.raises(TypeError) as raised:
        BoundedPattern(pattern).search(subject)
    assert str(raised.value) == str(expected.value)


@pytest.mark.parametrize("subject", [bytearray(b"xab"), memoryview(b"xab"), b"xab"])
def test_bytes_like_subjects(subject: Any) -> None:
    assert BoundedPattern(re.compile(rb"a\w")).search(subject) is True


def test_long_subjects_release_nothing_they_hold() -> None:
    # Above the size where the lock is released: answers unchanged for every string width.
    for filler in ("x", "\u0100", "\U00010000"):
        subject = filler * 20_000 + "ab"
        assert BoundedPattern(re.compile("ab$")).search(subject) is True
        assert BoundedPattern(re.compile("ac$")).search(subject) is False


# --------------------------------------------------------------------------- backtracking risk


# Repetitions that can split the same text in many ways.
RISKY = [
    r"^(a+)+$", r"(a|a)*", r"(a*)*", r"(\w+\s?)+", r"(.*,)+x", r"(\d+)*\.", r"(?:[a-z]+[0-9]*)+!",
    r"((ab)+)+c", r"(a+){3,}", r"(\s*\S+)+:", r"(x\w+)+$", r"(\w+x)+$", r"(a|ab|b)+$",
]
# What makes a risky expression a real risk, appended to it, and what the reason says of it: a
# construct that leaves the search to re, or a size beyond the linear-time search (no literal run
# that the engine could take in one instruction).
SEARCHED_BY = {
    "re": (r"(?<=x)", "re searches it with no bound (it uses a lookbehind assertion)"),
    "steps": ("(?:x|yz)" * 200, "too large for the linear-time search"),
}


@pytest.mark.parametrize("searcher", sorted(SEARCHED_BY))
@pytest.mark.parametrize("text", RISKY)
def test_risky_expressions_are_named(text: str, searcher: str) -> None:
    tail, says = SEARCHED_BY[searcher]
    reason = backtracking_risk(text + tail)
    assert reason is not None and reason.startswith("'") and says in reason
    assert backtracking_risk(re.compile(text + tail)) == reason


@pytest.mark.parametrize("text", RISKY)
def test_risky_expressions_in_the_linear_time_search_are_not(text: str) -> None:
    # The search remembers the states it failed from, so no split is tried twice.
    assert backtracking_risk(text) is None
    assert BoundedPattern(re.compile(text)).bounded


@pytest.mark.parametrize("text", [
    *PACKAGED, r"(\w+\s)+", r"(\d+\.){3}\d+", r"(a|b)+", r"(foo|bar)*", r"a+b+c+", r"(ab)+", r"(a+)?",
    r"(a+b)+", r"\d+(\.\d+)*", r"(?:[^,]*,)+x", r"([^:]+:){2}",
    # re merges alternatives of single characters into one set, which cannot split a text twice
    r"(\w|_)+$", r"(?i)(k|\u212a)+$",
])
def test_safe_expressions_are_not(text: str) -> None:
    assert backtracking_risk(text) is None


# A group of 80,000 alternatives, each starting with its own character; `overlap` adds one more that
# starts as the first does. The analysis is linear in the pattern, so the group finishes at once.
@pytest.mark.parametrize("overlap", [False, True])
def test_risk_of_a_group_of_many_alternatives(overlap: bool) -> None:
    alternatives = [chr(0x10000 + i) + "a" for i in range(80_000)]
    if overlap:
        alternatives.append(chr(0x10000) + "b")
    reason = backtracking_risk("(?:" + "|".join(alternatives) + ")+$")
    if overlap:
        assert reason is not None and "repeats alternatives that can match the same text" in reason
    else:
        assert reason is None


def test_risk_of_bytes_and_bad_arguments() -> None:
    assert backtracking_risk(rb"(a+)+(?<=x)") is not None
    assert backtracking_risk(re.compile(rb"(a+)+(?<=x)")) is not None
    assert backtracking_risk(rb"(a+)+") is None
    assert backtracking_risk("(unbalanced") is None
    with pytest.raises(TypeError):
        backtracking_risk(3)  # type: ignore[arg-type]
