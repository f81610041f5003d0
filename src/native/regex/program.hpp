// The compiled form of a pattern: character tests with re's exact character semantics, and a
// program of backtracking instructions that only answers whether a match exists.
#pragma once

#include "common/pyref.hpp"
#include "regex/parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik::regex {

// The character predicates re uses (Modules/_sre/sre.c): Unicode ones for str patterns,
// ASCII ones for bytes patterns and under the ASCII flag.
inline bool ascii_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
inline bool ascii_space(std::uint32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool ascii_word(std::uint32_t c) {
    return c < 128 && (Py_ISALNUM(static_cast<unsigned char>(c)) || c == '_');
}
inline bool uni_word(std::uint32_t c) { return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c)) || c == '_'; }
inline std::uint32_t lower_ascii(std::uint32_t c) {
    return c < 128 ? static_cast<std::uint32_t>(Py_TOLOWER(static_cast<unsigned char>(c))) : c;
}
inline std::uint32_t lower_uni(std::uint32_t c) { return Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c)); }
inline std::uint32_t upper_uni(std::uint32_t c) { return Py_UNICODE_TOUPPER(static_cast<Py_UCS4>(c)); }
bool in_category(Category cat, bool unicode, std::uint32_t c);

/// How re folds case in an IGNORECASE set that reaches past U+FFFF, where its bitmap stops: CPython
/// changed both rules together in a bug-fix release, so the module asks the running re
/// (probe.hpp) rather than guessing from a version.
struct WideCaseRules {
    // Under ASCII such a range also takes a character whose Unicode upper case lies in it (older
    // releases); otherwise it is tested on the ASCII-lowered character alone.
    bool ascii_range_by_upper;
    // Such a literal is kept lowered, and makes the set case-insensitive only if it is cased; older
    // releases keep it as written and always fold the set.
    bool literal_lowered;
};

/// A compiled character set: what re's charset code answers, for the (perhaps lowered) character,
/// in time logarithmic in its members.
struct CharClass {
    enum class Lower : std::uint8_t { None, Ascii, Unicode };

    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // sorted, disjoint
    // re's RANGE_UNI_IGNORE members: they also take a character whose upper case lies in them
    // (the character itself is in `ranges`); sorted, disjoint.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> upper_ranges;
    std::uint16_t categories = 0;  // bit category_bit(cat, unicode) for each category member
    bool negate = false;
    Lower lower = Lower::None;
    std::array<std::uint64_t, 4> latin1{};  // the answer for every character below 256

    static std::uint16_t category_bit(Category cat, bool unicode) {
        return static_cast<std::uint16_t>(1u << (static_cast<unsigned>(cat) * 2 + unicode));
    }
    bool contains_slow(std::uint32_t c) const;
    bool contains(std::uint32_t c) const {
        return c < 256 ? (latin1[c >> 6] >> (c & 63)) & 1 : contains_slow(c);
    }
    void finish();  // fills `latin1`
    std::size_t bytes() const {
        return sizeof(CharClass) + (ranges.capacity() + upper_ranges.capacity()) * sizeof(ranges[0]);
    }
};

/// The test one character must pass.
struct CharTest {
    enum Kind : std::uint8_t { Exact, NotExact, LowerAscii, NotLowerAscii, LowerUni, NotLowerUni, AnyButNewline, AnyAll, Set };
    Kind kind = Exact;
    std::uint32_t c = 0;
    const CharClass* set = nullptr;

    bool operator()(std::uint32_t ch) const {
        switch (kind) {
        case Exact: return ch == c;
        case NotExact: return ch != c;
        case LowerAscii: return lower_ascii(ch) == c;
        case NotLowerAscii: return lower_ascii(ch) != c;
        case LowerUni: return lower_uni(ch) == c;
        case NotLowerUni: return lower_uni(ch) != c;
        case AnyButNewline: return ch != '\n';
        case AnyAll: return true;
        case Set: return set->contains(ch);
        }
        return false;
    }
};

enum class Op : std::uint8_t { Char, Assertion, Split, Jump, Mark, Progress, Repeat1, LookAhead, Match };
enum class AtTest : std::uint8_t { Beginning, BeginningLine, End, EndLine, EndString, Boundary, NonBoundary, UniBoundary, UniNonBoundary };

struct Inst {
    Inst() = default;
    explicit Inst(Op o) : op(o) {}

    // In this order the flags and `reg` share the first word: a program holds many of these.
    Op op = Op::Match;
    AtTest at = AtTest::Beginning;  // Assertion
    bool greedy = true;             // Repeat1
    bool negate = false;            // LookAhead
    std::int32_t reg = 0;           // Mark, Progress
    CharTest test;                  // Char, Repeat1
    std::int32_t x = 0, y = 0;      // Split: first and second choice; Jump: x; LookAhead: body x, continuation y
    std::uint32_t min = 0, max = 0; // Repeat1
    std::int32_t loop = -1;         // the register of the innermost loop whose body holds it
    std::uint32_t state = 0;        // its first state among those a search can be in at one position
    bool once = false;              // reached only by falling through from a test: each state once
};

/// The characters a match can begin with, when every match takes at least one: start positions
/// at other characters are passed over.
struct FirstChars {
    bool active = false;
    std::array<std::uint64_t, 4> latin1{};
    std::vector<std::uint32_t> exact;  // sorted; for characters from 256 up
    std::vector<CharTest> others;      // likewise

    bool may_start(std::uint32_t c, std::uint64_t& steps) const {
        if (c < 256) return (latin1[c >> 6] >> (c & 63)) & 1;
        if (std::binary_search(exact.begin(), exact.end(), c)) return true;
        for (const CharTest& t : others) {
            ++steps;
            if (t(c)) return true;
        }
        return false;
    }
};

inline constexpr std::size_t kMaxRequired = 3;  // literals a search looks ahead for; each costs a pass

struct Program {
    std::vector<Inst> code;
    std::vector<std::unique_ptr<CharClass>> classes;
    std::int32_t registers = 0;
    bool anchored = false;  // can only match at the subject's start
    FirstChars first;
    // re's own search only tries positions whose character is in the set it derives from the
    // pattern's start; it builds that set with the pattern's global flags even where a group
    // changes them ("(?a:[\S])"), so this set can refuse positions the pattern itself accepts.
    const CharClass* start_set = nullptr;
    std::uint32_t states = 0;  // the search's states per position (Inst::state numbers them)
    // Literals for skipping to where a match can be: what every match begins with (the program's
    // first instructions test exactly these), and others every match holds, longest first.
    std::vector<std::uint32_t> prefix;
    std::vector<std::vector<std::uint32_t>> required;  // at most kMaxRequired
};

/// The character test of a one-character node under `flags`; null with `reason` set when the
/// engine cannot reproduce it.
bool leaf_test(const Node& node, std::uint32_t flags, const WideCaseRules& rules,
               std::vector<std::unique_ptr<CharClass>>& classes, CharTest& out, std::string& reason);

// What a program may take: larger ones are refused (no search without a bound is left to do
// them). Copies of a counted repeat share their character classes, so both grow with the
// pattern's text, except where a count multiplies its instructions.
inline constexpr std::size_t kMaxInstructions = 100000;
inline constexpr std::size_t kMaxClassBytes = std::size_t{4} << 20;

struct CompileResult {
    std::unique_ptr<Program> program;
    std::string reason;        // why there is no program
    bool too_large = false;    // beyond what a program may take: the pattern is refused
};

CompileResult compile(const Seq& seq, std::uint32_t flags, const WideCaseRules& rules);

}  // namespace orvik::regex
