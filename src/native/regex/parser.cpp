// The parser of Python's regular expressions: the same tokens, escapes and rewrites as re's own,
// so that a pattern re compiled means the same tree here.

#include "regex/parser.hpp"

#include <algorithm>
#include <utility>

namespace orvik::regex {

// Decides whether parse_sub may pull an item out of all the alternatives. Only single-position
// items compare equal; groups, repeats, branches and the rest give false even when identical, so a
// shared prefix ends at the first of them. Spans of text are not compared.
bool Node::same_item(const Node& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
    case NodeKind::Literal:
    case NodeKind::NotLiteral: return ch == other.ch;
    case NodeKind::Any: return true;
    case NodeKind::At: return at == other.at;
    case NodeKind::In: return set == other.set;
    default: return false;
    }
}

namespace {

// Thrown from any depth of the parser and caught only in parse() at the end, which turns the
// message into result.error.
struct ParseError {
    std::string message;
};

constexpr int kMaxDepth = 200;  // deeper nesting is refused rather than risking the C stack

bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(std::uint32_t c) { return c >= '0' && c <= '7'; }
bool is_hex(std::uint32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_whitespace(std::uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// The characters that parse() must not take as plain literals. ']' and '}' are not among them, so
// outside a set or a count they stand for themselves.
bool is_special(std::uint32_t c) {
    for (char s : std::string_view(".\\[{()*+?^$|")) if (c == static_cast<std::uint32_t>(s)) return true;
    return false;
}
// Expects a character that passed is_hex. Lower case sorts above upper case in ASCII, so one
// comparison separates them: 'F' gives 70 - 65 + 10 = 15.
std::uint32_t hex_value(std::uint32_t c) {
    return is_digit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
}

/// re's tokens: one character, or a backslash and the character after it.
struct Token {
    std::uint32_t c = 0;
    bool escaped = false;
    bool present = false;
    // False for an escaped character, so "\)" cannot close a group nor "\|" split alternatives,
    // and false at the end of the text, where c is 0.
    bool is(std::uint32_t ch) const { return present && !escaped && c == ch; }
};

// Reads with one token of lookahead: next_ is already decoded and index_ points past it. The text
// is held by reference and must outlive the tokenizer.
class Tokenizer {
public:
    // Fetches the first lookahead, which already throws ParseError when the whole text is a lone
    // backslash; the Parser must therefore be built inside the try block of parse().
    explicit Tokenizer(const std::vector<std::uint32_t>& text) : text_(text) { advance(); }

    const Token& next() const { return next_; }
    Token get() {
        Token t = next_;
        advance();
        return t;
    }
    bool match(std::uint32_t ch) {
        if (!next_.is(ch)) return false;
        advance();
        return true;
    }
    // The position where the lookahead begins, which is also where the last consumed token ended.
    // For "a\d", once 'a' is taken, index_ is 3 and the escaped lookahead is 2 wide, giving 1.
    std::size_t tell() const { return index_ - (next_.present ? (next_.escaped ? 2 : 1) : 0); }
    // The index must be the start of a token, such as a value from tell(); landing between a
    // backslash and its character would change how the text reads.
    void seek(std::size_t index) {
        index_ = index;
        advance();
    }
    /// Up to `n` unescaped characters that satisfy `pred`.
    template <class Pred>
    std::vector<std::uint32_t> get_while(int n, Pred pred) {
        std::vector<std::uint32_t> out;
        for (int i = 0; i < n && next_.present && !next_.escaped && pred(next_.c); ++i) out.push_back(get().c);
        return out;
    }
    /// Characters up to `terminator` (consumed), as re reads group names.
    void skip_until(std::uint32_t terminator, const char* what) {
        bool any = false;
        for (;;) {
            Token t = get();
            if (!t.present) throw ParseError{std::string("missing ") + what};
            if (t.is(terminator)) {
                // An empty name is refused, so "(?P<>" fails. An escaped terminator does not end
                // the name, since is() is false for it.
                if (!any) throw ParseError{std::string("missing ") + what};
                return;
            }
            any = true;
        }
    }

private:
    void advance() {
        if (index_ >= text_.size()) {
            // The end of the text is a token with present false, which keeps it apart from a real
            // NUL character, where c is also 0.
            next_ = Token{};
            return;
        }
        std::uint32_t c = text_[index_];
        if (c == '\\') {
            if (index_ + 1 >= text_.size()) throw ParseError{"bad escape (end of pattern)"};
            next_ = Token{text_[index_ + 1], true, true};
            index_ += 2;
        } else {
            next_ = Token{c, false, true};
            index_ += 1;
        }
    }

    const std::vector<std::uint32_t>& text_;
    std::size_t index_ = 0;
    Token next_;
};

Node literal(std::uint32_t c) {
    Node n{NodeKind::Literal};
    n.ch = c;
    return n;
}

// A category outside brackets takes the same form as a set holding just that category, so
// parse_set can pick up its single item as set[0].
Node category_node(Category cat) {
    Node n{NodeKind::In};
    n.set.push_back(SetItem{SetItem::Cat, 0, 0, cat});
    return n;
}

// A node and not an error: the parser goes on reading, so the rest of the pattern still has its
// syntax checked and the reason travels in the tree.
Node unsupported(std::string reason) {
    Node n{NodeKind::Unsupported};
    n.reason = std::move(reason);
    return n;
}

/// The items with every repeat left out, the first of equal items kept in its place as re keeps
/// it; sorting, not comparing each with each, so that a set of many items costs little.
std::vector<SetItem> without_repeats(std::vector<SetItem> items) {
    std::vector<std::size_t> order(items.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // A stable sort of indices puts equal items side by side, the earliest first, so each one
    // equal to its predecessor is a repeat. For b, a, b the indices 0 and 2 become neighbours, 2
    // is marked, and the result is b, a in the original order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return items[a] < items[b]; });
    std::vector<bool> repeated(items.size(), false);
    for (std::size_t i = 1; i < order.size(); ++i) repeated[order[i]] = items[order[i]] == items[order[i - 1]];
    std::vector<SetItem> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) if (!repeated[i]) out.push_back(items[i]);
    return out;
}

std::optional<Category> category_of(std::uint32_t c) {
    switch (c) {
    case 'd': return Category::Digit;
    case 'D': return Category::NotDigit;
    case 's': return Category::Space;
    case 'S': return Category::NotSpace;
    case 'w': return Category::Word;
    case 'W': return Category::NotWord;
    default: return std::nullopt;
    }
}

std::optional<std::uint32_t> simple_escape(std::uint32_t c) {
    switch (c) {
    case 'a': return 7;
    // Backspace, which applies inside a set only: escape() has already taken 'b' as a word
    // boundary before it asks here.
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    case '\\': return '\\';
    default: return std::nullopt;
    }
}

// Recursive descent over one shared tokenizer: parse_sub reads alternatives, parse reads one of
// them, and group, assertion and conditional go back into these two for their bodies. Each leaves
// the lookahead on the first token it did not consume.
class Parser {
public:
    Parser(const std::vector<std::uint32_t>& text, bool is_text, std::uint32_t flags)
        : source_(text), is_text_(is_text), flags_(flags) {}

    Seq parse_all() {
        Seq p = parse_sub((flags_ & kVerbose) != 0, 0);
        // parse stops at '|', ')' or the end, and parse_sub consumes each '|', so a token left
        // over here can only be a ')' that no group opened.
        if (source_.next().present) throw ParseError{"unbalanced parenthesis"};
        return p;
    }

private:
    /// \x, \u, \U and \N, shared by both escape readers; nullopt when `c` is none of them.
    std::optional<Node> numeric_escape(std::uint32_t c) {
        int digits = c == 'x' ? 2 : (is_text_ && c == 'u') ? 4 : (is_text_ && c == 'U') ? 8 : 0;
        if (digits) {
            auto hex = source_.get_while(digits, is_hex);
            // get_while may stop early, and all the digits are required: "\x4" is refused, while
            // "\x41" gives 4 * 16 + 1 = 65.
            if (static_cast<int>(hex.size()) != digits) throw ParseError{"incomplete escape"};
            std::uint32_t value = 0;
            for (std::uint32_t h : hex) value = value * 16 + hex_value(h);
            // Eight hex digits just fit in 32 bits, so the sum cannot wrap before it is compared
            // with the last code point.
            if (value > 0x10FFFF) throw ParseError{"bad escape"};
            return literal(value);
        }
        if (is_text_ && c == 'N') {
            if (!source_.match('{')) throw ParseError{"missing {"};
            source_.skip_until('}', "character name");
            return unsupported("a named character escape (\\N{...})");
        }
        return std::nullopt;
    }

    Node class_escape(std::uint32_t c) {
        // Comes first so that "\b" in a set is a backspace; escape() puts its anchors first
        // instead.
        if (auto e = simple_escape(c)) return literal(*e);
        if (auto cat = category_of(c)) return category_node(*cat);
        if (auto n = numeric_escape(c)) return *n;
        // A set has no backreferences, so any octal digit starts a number here: "[\1]" holds code
        // point 1. Up to three digits are read, "\377" is 255, and "\400" would be 256 and is
        // refused.
        if (is_octal(c)) {
            std::uint32_t value = c - '0';
            for (std::uint32_t d : source_.get_while(2, is_octal)) value = value * 8 + (d - '0');
            if (value > 0377) throw ParseError{"octal escape value outside of range 0-0o377"};
            return literal(value);
        }
        // \8, \9 and unknown ASCII letters are errors; any other character, punctuation or
        // non-ASCII, stands for itself.
        if (is_digit(c) || is_ascii_letter(c)) throw ParseError{"bad escape"};
        return literal(c);
    }

    Node escape(std::uint32_t c) {
        switch (c) {
        case 'A': { Node n{NodeKind::At}; n.at = At::BeginningString; return n; }
        case 'Z': { Node n{NodeKind::At}; n.at = At::EndString; return n; }
        case 'b': { Node n{NodeKind::At}; n.at = At::Boundary; return n; }
        case 'B': { Node n{NodeKind::At}; n.at = At::NonBoundary; return n; }
        default: break;
        }
        if (auto cat = category_of(c)) return category_node(*cat);
        if (auto e = simple_escape(c)) return literal(*e);
        if (auto n = numeric_escape(c)) return *n;
        // After the zero at most two more octal digits are read, so the value ends at 077 and
        // needs no range check.
        if (c == '0') {
            std::uint32_t value = 0;
            for (std::uint32_t d : source_.get_while(2, is_octal)) value = value * 8 + (d - '0');
            return literal(value);
        }
        if (is_digit(c)) {
            const Token& n1 = source_.next();
            if (n1.present && !n1.escaped && is_digit(n1.c)) {
                // Taking the second digit moves the lookahead, and next() returns a reference to
                // it, so from here on n1 no longer shows that digit; c2 keeps its value.
                std::uint32_t c2 = source_.get().c;
                const Token& n2 = source_.next();
                // Three octal digits make a character: "\123" is (1 * 8 + 2) * 8 + 3 = 83. With
                // fewer, or with an 8 or 9 among them, the digits read so far are a backreference.
                if (is_octal(c) && is_octal(c2) && n2.present && !n2.escaped && is_octal(n2.c)) {
                    std::uint32_t value = ((c - '0') * 8 + (c2 - '0')) * 8 + (source_.get().c - '0');
                    if (value > 0377) throw ParseError{"octal escape value outside of range 0-0o377"};
                    return literal(value);
                }
            }
            return unsupported("a backreference");
        }
        if (is_ascii_letter(c)) throw ParseError{"bad escape"};
        return literal(c);
    }

    Node parse_set(std::size_t begin) {
        std::vector<SetItem> set;
        bool negate = source_.match('^');
        // Turns one member into a set item. member() returns either a literal, stored with equal
        // ends, or a category node, whose only item is set[0].
        auto as_item = [](const Node& n) {
            return n.kind == NodeKind::Literal ? SetItem{SetItem::Literal, n.ch, n.ch} : n.set[0];
        };
        std::string reason;  // a member the engine cannot run; the set is still read to its end
        auto member = [&](const Token& tok) {
            Node n = tok.escaped ? class_escape(tok.c) : literal(tok.c);
            if (n.kind == NodeKind::Unsupported) {
                reason = n.reason;
                // Code point 0 keeps the set non-empty so that a following ']' ends it. It does
                // not reach the tree, because a non-empty reason replaces the whole set below.
                n = literal(0);
            }
            return n;
        };
        for (;;) {
            Token t = source_.get();
            if (!t.present) throw ParseError{"unterminated character set"};
            // A ']' in first place is a member and not the end, with or without '^' before it:
            // "[]a]" holds ']' and 'a'.
            if (t.is(']') && !set.empty()) break;
            Node code1 = member(t);
            if (source_.match('-')) {
                Token that = source_.get();
                if (!that.present) throw ParseError{"unterminated character set"};
                // A '-' right before the closing bracket is a plain character: "[a-]" holds 'a'
                // and '-'.
                if (that.is(']')) {
                    set.push_back(as_item(code1));
                    set.push_back(SetItem{SetItem::Literal, '-', '-'});
                    break;
                }
                Node code2 = member(that);
                // Both ends must be single characters in ascending order, so "[a-\d]" and "[z-a]"
                // are refused while "[a-a]" is allowed.
                if (code1.kind != NodeKind::Literal || code2.kind != NodeKind::Literal || code2.ch < code1.ch) {
                    throw ParseError{"bad character range"};
                }
                set.push_back(SetItem{SetItem::Range, code1.ch, code2.ch});
            } else {
                set.push_back(as_item(code1));
            }
        }
        std::vector<SetItem> unique = without_repeats(std::move(set));
        Node n{NodeKind::In};
        n.begin = begin;
        if (!reason.empty()) return unsupported(reason);
        // Repeats are gone by now, so "[aa]" becomes the literal 'a' and "[^a]" a NotLiteral.
        // parse_sub can then share or merge such a literal like any other.
        if (unique.size() == 1 && unique[0].kind == SetItem::Literal) {
            n.kind = negate ? NodeKind::NotLiteral : NodeKind::Literal;
            n.ch = unique[0].lo;
            return n;
        }
        // The marker goes in front of the items, because parse_sub recognises a negated set by
        // looking at set[0] alone.
        if (negate) n.set.push_back(SetItem{SetItem::Negate});
        n.set.insert(n.set.end(), unique.begin(), unique.end());
        return n;
    }

    /// (?flags) or (?flags-flags: after "(?" and the first flag character; true when global.
    bool parse_flags(std::uint32_t c, std::uint32_t& add, std::uint32_t& del) {
        auto flag_of = [this](std::uint32_t ch) -> std::uint32_t {
            switch (ch) {
            case 'i': return kIgnoreCase;
            case 'L': if (is_text_) throw ParseError{"bad inline flags"}; return kLocale;
            case 'm': return kMultiline;
            case 's': return kDotAll;
            case 'x': return kVerbose;
            case 'a': return kAscii;
            case 't': return kTemplate;
            case 'u': if (!is_text_) throw ParseError{"bad inline flags"}; return kUnicode;
            default: return 0;
            }
        };
        Token t{c, false, true};
        if (c != '-') {
            // The first character was taken by the caller, so it is checked before another is
            // read. The loop ends at ')', '-' or ':', and what ended it decides the form below.
            for (;;) {
                std::uint32_t f = flag_of(t.c);
                if (!f || t.escaped) throw ParseError{"unknown flag"};
                add |= f;
                t = source_.get();
                if (!t.present) throw ParseError{"missing -, : or )"};
                if (t.is(')') || t.is('-') || t.is(':')) break;
            }
        }
        if (t.is(')')) return true;
        if (t.is('-')) {
            // Flags after '-' must run up to a ':'. In "(?-i)" the ')' is looked up as a flag,
            // gives 0 and is refused. The flags in kTypeFlags cannot be switched off.
            for (;;) {
                t = source_.get();
                if (!t.present) throw ParseError{"missing :"};
                if (t.is(':')) break;
                std::uint32_t f = flag_of(t.c);
                if (!f || t.escaped || (f & kTypeFlags)) throw ParseError{"bad inline flags"};
                del |= f;
            }
        }
        return false;
    }

    Seq parse_sub(bool verbose, int nested) {
        // Each ordinary group adds two levels, one here and one in parse, so 99 groups inside each
        // other reach level 199 and the hundredth is refused in parse at 201.
        if (nested > kMaxDepth) throw ParseError{"nested too deeply"};
        std::vector<Seq> items;
        for (;;) {
            // An empty alternative is kept as an empty sequence: "a|" has two.
            items.push_back(parse(verbose, nested + 1));
            if (!source_.match('|')) break;
        }
        if (items.size() == 1) return std::move(items[0]);

        // Move a prefix shared by every alternative out of the branch.
        std::size_t shared = 0;
        // Each pass tests one more position in all alternatives; adding the bool counts it only if
        // all agreed. "abc|abd" stops with shared at 2, leaving c and d, which then become one
        // set. The size is tested first so that no alternative is indexed past its end.
        for (bool all = true; all; shared += all) {
            for (const Seq& item : items) {
                if (item.size() <= shared || !item[shared].same_item(items[0][shared])) {
                    all = false;
                    break;
                }
            }
        }
        Seq out(items[0].begin(), items[0].begin() + static_cast<std::ptrdiff_t>(shared));
        for (Seq& item : items) item.erase(item.begin(), item.begin() + static_cast<std::ptrdiff_t>(shared));
        // Alternatives of one character each become one set.
        std::vector<SetItem> set;
        bool as_set = true;
        for (const Seq& item : items) {
            // An alternative used up by the shared prefix is empty and rules out a set: "a|ab"
            // becomes 'a' followed by a branch of nothing and 'b'.
            if (item.size() != 1) { as_set = false; break; }
            const Node& n = item[0];
            if (n.kind == NodeKind::Literal) {
                set.push_back(SetItem{SetItem::Literal, n.ch, n.ch});
            } else if (n.kind == NodeKind::In && n.set[0].kind != SetItem::Negate) {
                set.insert(set.end(), n.set.begin(), n.set.end());
            } else {
                as_set = false;
                break;
            }
        }
        if (as_set) {
            Node n{NodeKind::In};
            n.set = without_repeats(std::move(set));
            out.push_back(std::move(n));
            return out;
        }
        Node branch{NodeKind::Branch};
        // The alternatives keep their written order, which is the order in which re prefers them.
        branch.subs = std::move(items);
        out.push_back(std::move(branch));
        return out;
    }

    Seq parse(bool verbose, int nested) {
        if (nested > kMaxDepth) throw ParseError{"nested too deeply"};
        Seq seq;
        for (;;) {
            // A reference to the tokenizer's lookahead, so it is read only before get() replaces
            // it. The '|' or ')' that stops the loop is left for the caller.
            const Token& peek = source_.next();
            if (!peek.present || peek.is('|') || peek.is(')')) break;
            const std::size_t start = source_.tell();
            Token t = source_.get();
            // Escaped whitespace stays a literal in a verbose pattern, and so does whitespace in a
            // set, because parse_set reads its own tokens.
            if (verbose && !t.escaped && skip_verbose(t)) continue;
            if (t.escaped) {
                place(seq, escape(t.c), start);
            } else if (!is_special(t.c)) {
                place(seq, literal(t.c), start);
            } else if (t.c == '[') {
                place(seq, parse_set(start), start);
            } else if (t.c == '?' || t.c == '*' || t.c == '+' || t.c == '{') {
                repeat(t.c, start, seq);
            } else if (t.c == '.') {
                place(seq, Node{NodeKind::Any}, start);
            } else if (t.c == '(') {
                // A comment or a global flag group adds nothing, so a quantifier after it applies
                // to the item before: in "a(?#x)*" the 'a' is repeated.
                if (auto item = group(verbose, nested)) place(seq, std::move(*item), start);
            } else if (t.c == '^' || t.c == '$') {
                Node n{NodeKind::At};
                // Distinct from the BeginningString and EndString that \A and \Z give, because
                // multiline mode affects only ^ and $.
                n.at = t.c == '^' ? At::Beginning : At::End;
                place(seq, std::move(n), start);
            } else {
                throw ParseError{"unsupported special character"};
            }
        }
        // Flag-less non-capturing groups melt into the sequence around them.
        Seq flat;
        // Done after the whole sequence is read, since repeat() must see a group as one item:
        // melted earlier, "(?:ab)+" would repeat the 'b' alone. One level is enough, because each
        // inner sequence was already flattened by its own parse.
        for (Node& n : seq) {
            if (plain_group(n)) {
                for (Node& inner : n.subs[0]) flat.push_back(std::move(inner));
            } else {
                flat.push_back(std::move(n));
            }
        }
        return flat;
    }

    /// The one way an item joins a sequence: with the span of text it came from.
    void place(Seq& seq, Node n, std::size_t begin) {
        n.begin = begin;
        n.end = source_.tell();
        seq.push_back(std::move(n));
    }

    // A group that captures, is atomic or changes flags has an effect of its own and must keep its
    // node.
    static bool plain_group(const Node& n) {
        return n.kind == NodeKind::Group && !n.capture && !n.atomic && !n.add_flags && !n.del_flags;
    }

    /// Whitespace and a comment to the end of the line, which a verbose pattern passes over.
    bool skip_verbose(const Token& t) {
        if (is_whitespace(t.c)) return true;
        if (t.c != '#') return false;
        for (;;) {
            Token c = source_.get();
            // An escaped newline does not end the comment, since the backslash and the newline
            // form one token.
            if (!c.present || c.is('\n')) return true;
        }
    }

    /// After ?, *, + or {: the last item repeated, or a literal "{" where no count follows.
    void repeat(std::uint32_t c, std::size_t start, Seq& seq) {
        const std::size_t here = source_.tell();
        // The bounds for ?, * and +, and the defaults for "{"; counts() overwrites only the side
        // that is written out.
        std::uint32_t min = c == '+' ? 1 : 0, max = c == '?' ? 1 : kMaxRepeat;
        if (c == '{' && !counts(min, max)) {
            // counts() may have consumed digits before it gave up, so reading resumes right after
            // the brace: "a{1x" becomes the literals a, {, 1 and x.
            source_.seek(here);
            place(seq, literal('{'), start);
            return;
        }
        if (seq.empty() || seq.back().kind == NodeKind::At) throw ParseError{"nothing to repeat"};
        // The '?' or '+' suffix is consumed below together with its quantifier, so "a*?" does not
        // come here but "a**" does. In "(?:a*)*" the last item is still a group, and the repeat is
        // accepted.
        if (seq.back().kind == NodeKind::Repeat) throw ParseError{"multiple repeat"};
        Node rep{NodeKind::Repeat};
        rep.min = min;
        rep.max = max;
        Node item = std::move(seq.back());
        seq.pop_back();
        const std::size_t begin = item.begin;
        // A plain group's body becomes the repeated sequence directly; any other item is wrapped
        // in a sequence of one.
        if (plain_group(item)) {
            rep.subs.push_back(std::move(item.subs[0]));
        } else {
            rep.subs.push_back(Seq{std::move(item)});
        }
        if (source_.match('?')) {
            rep.greedy = false;
        } else if (source_.match('+')) {
            rep.possessive = true;
        }
        // The span starts at the repeated item, not at the quantifier: in "ab+" the repeat covers
        // positions 1 to 3.
        place(seq, std::move(rep), begin);
    }

    /// The counts of "{m,n}" after its brace; false when the brace begins none.
    bool counts(std::uint32_t& min, std::uint32_t& max) {
        if (source_.next().is('}')) return false;
        auto lo = source_.get_while(1 << 30, is_digit);
        // Without a comma both ends are the same, so "{3}" is 3 to 3. "{2,}" leaves max at
        // kMaxRepeat, "{,5}" leaves min at 0, and "{,}" leaves both.
        auto hi = source_.match(',') ? source_.get_while(1 << 30, is_digit) : lo;
        if (!source_.match('}')) return false;
        auto number = [](const std::vector<std::uint32_t>& digits) {
            std::uint64_t v = 0;
            for (std::uint32_t d : digits) {
                v = v * 10 + (d - '0');
                // Tested after each digit, so a long run of digits is refused before v can
                // overflow. kMaxRepeat itself is refused too, as it stands for having no upper
                // bound.
                if (v >= kMaxRepeat) throw ParseError{"the repetition number is too large"};
            }
            return static_cast<std::uint32_t>(v);
        };
        if (!lo.empty()) min = number(lo);
        if (!hi.empty()) max = number(hi);
        if (max < min) throw ParseError{"min repeat greater than max repeat"};
        return true;
    }

    /// After "(": a group, an assertion or a conditional; nothing for a comment or global flags.
    std::optional<Node> group(bool verbose, int nested) {
        Node group{NodeKind::Group};
        group.capture = true;
        bool sub_verbose = verbose;
        if (source_.match('?')) {
            Token c = source_.get();
            if (!c.present) throw ParseError{"unexpected end of pattern"};
            if (c.is('P')) {
                // The name reader has already consumed the ')' of "(?P=name)", so close_group is
                // not called. A named group goes on to its body below and still captures.
                if (named_backreference()) return unsupported("a backreference");
            } else if (c.is(':')) {
                group.capture = false;
            } else if (c.is('#')) {
                for (;;) {
                    if (!source_.next().present) throw ParseError{"missing ), unterminated comment"};
                    // A comment ends at the first unescaped ')'; parentheses inside it do not
                    // nest.
                    if (source_.get().is(')')) return std::nullopt;
                }
            } else if (c.is('=') || c.is('!') || c.is('<')) {
                return assertion(c, verbose, nested);
            } else if (c.is('(')) {
                return conditional(verbose, nested);
            } else if (c.is('>')) {
                group.capture = false;
                group.atomic = true;
            } else if (!c.escaped) {
                if (parse_flags(c.c, group.add_flags, group.del_flags)) return std::nullopt;  // global: in flags_
                group.capture = false;
                // Applies to this group's body alone, because the enclosing parse keeps its own
                // verbose value. Removing the flag wins over having it from outside.
                sub_verbose = (verbose || (group.add_flags & kVerbose)) && !(group.del_flags & kVerbose);
            } else {
                throw ParseError{"unknown extension"};
            }
        }
        group.subs.push_back(parse_sub(sub_verbose, nested + 1));
        close_group();
        return group;
    }

    void close_group() {
        // parse_sub stops only at ')' or the end of the text, so after it a failure here means
        // that the pattern ran out.
        if (!source_.match(')')) throw ParseError{"missing ), unterminated subpattern"};
    }

    /// After "(?P": true for "(?P=name)", false after the "<name>" of a named group.
    bool named_backreference() {
        if (source_.match('<')) {
            source_.skip_until('>', "group name");
            return false;
        }
        if (source_.match('=')) {
            source_.skip_until(')', "group name");
            return true;
        }
        throw ParseError{"unknown extension ?P"};
    }

    /// After "(?=", "(?!" or "(?<".
    Node assertion(Token c, bool verbose, int nested) {
        Node as{NodeKind::Assert};
        if (c.is('<')) {
            Token d = source_.get();
            if (!d.is('=') && !d.is('!')) throw ParseError{"unknown extension ?<"};
            as.lookbehind = true;
            // From here the character after '<' decides the sign, so lookahead and lookbehind
            // share the test for '!'.
            c = d;
        }
        as.negative = c.is('!');
        as.subs.push_back(parse_sub(verbose, nested + 1));
        close_group();
        return as;
    }

    /// After "(?(": the condition's name, then one or two alternatives.
    Node conditional(bool verbose, int nested) {
        source_.skip_until(')', "group name");
        Node cond = unsupported("a conditional group");
        // Calls parse and not parse_sub, since the '|' here separates the yes and no parts and is
        // no ordinary alternation. Both bodies are read in full, so errors in them are found
        // although the node is unsupported.
        cond.subs.push_back(parse(verbose, nested + 1));
        if (source_.match('|')) {
            cond.subs.push_back(parse(verbose, nested + 1));
            if (source_.next().is('|')) throw ParseError{"conditional backref with more than two branches"};
        }
        close_group();
        return cond;
    }

    Tokenizer source_;
    bool is_text_;
    // The parser consults these for kVerbose only; the inline flags of a group are stored in its
    // node.
    std::uint32_t flags_;
};

}  // namespace

ParseResult parse(const std::vector<std::uint32_t>& text, bool is_text, std::uint32_t flags) {
    ParseResult result;
    try {
        Parser parser(text, is_text, flags);
        result.seq = parser.parse_all();
    } catch (const ParseError& e) {
        result.error = e.message;
    }
    return result;
}

}  // namespace orvik::regex
