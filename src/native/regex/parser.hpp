// The syntax tree of a Python regular expression, as `re` itself parses it.
//
// The tree keeps the shape `re` builds before compiling (the prefix shared by alternatives moved
// out, alternatives of single characters merged into one set, flag-less non-capturing groups
// flattened): those rewrites decide whether a set or a literal is matched, which matters for
// case-insensitive matching. Constructs the engine does not run still parse, as Unsupported nodes
// with a reason, so that the backtracking analysis can look at every pattern.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::regex {

// The values of re's flags.
inline constexpr std::uint32_t kTemplate = 1, kIgnoreCase = 2, kLocale = 4, kMultiline = 8, kDotAll = 16,
                               kUnicode = 32, kVerbose = 64, kDebug = 128, kAscii = 256;
inline constexpr std::uint32_t kTypeFlags = kAscii | kLocale | kUnicode;
inline constexpr std::uint32_t kMaxRepeat = 0xFFFFFFFFu;  // "no upper bound"

enum class Category : std::uint8_t { Digit, NotDigit, Space, NotSpace, Word, NotWord };

/// One member of a character set, as re's parser lists it.
struct SetItem {
    enum Kind : std::uint8_t { Literal, Range, Cat, Negate } kind;
    std::uint32_t lo = 0, hi = 0;
    Category cat = Category::Digit;
    bool operator==(const SetItem&) const = default;
    auto operator<=>(const SetItem&) const = default;
};

enum class NodeKind : std::uint8_t { Literal, NotLiteral, Any, At, In, Branch, Repeat, Group, Assert, Unsupported };
enum class At : std::uint8_t { Beginning, BeginningString, End, EndString, Boundary, NonBoundary };

struct Node;
using Seq = std::vector<Node>;

struct Node {
    explicit Node(NodeKind k) : kind(k) {}

    NodeKind kind;
    std::uint32_t ch = 0;        // Literal, NotLiteral
    At at = At::Beginning;       // At
    std::vector<SetItem> set;    // In (a Negate item comes first)
    std::vector<Seq> subs;       // Branch: the alternatives; Repeat, Group, Assert: subs[0] is the body
    std::uint32_t min = 0, max = 0;
    bool greedy = true;          // Repeat
    bool possessive = false;     // Repeat
    bool capture = false;        // Group
    bool atomic = false;         // Group
    std::uint32_t add_flags = 0, del_flags = 0;  // Group
    bool negative = false;       // Assert
    bool lookbehind = false;     // Assert
    std::string reason;          // Unsupported
    std::size_t begin = 0, end = 0;  // the pattern text it came from, in code points

    /// Equality as re's parser compares items when it moves a shared prefix out of alternatives:
    /// only items without a sub-pattern can be equal.
    bool same_item(const Node& other) const;
};

struct ParseResult {
    Seq seq;
    std::optional<std::string> error;  // a pattern re itself would refuse
};

/// Parses `text` (code points; a bytes pattern's bytes) with the pattern's flags, `is_text` for a
/// str pattern. The flags given must include those written inline at the pattern's start, as a
/// compiled pattern's `flags` do.
ParseResult parse(const std::vector<std::uint32_t>& text, bool is_text, std::uint32_t flags);

/// Flags in force inside a group, as re combines them.
inline std::uint32_t combine_flags(std::uint32_t flags, std::uint32_t add, std::uint32_t del) {
    if (add & kTypeFlags) flags &= ~kTypeFlags;
    return (flags | add) & ~del;
}

}  // namespace orvik::regex
