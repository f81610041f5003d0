// The compiler: re's character semantics (its case folding included) and the backtracking program.

#include "regex/program.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <unordered_map>

namespace orvik::regex {

namespace {

/// Lower-case characters with other lower-case forms of the same upper case, from CPython 3.11's
/// Lib/re/_casefix.py; re adds them to case-insensitive literals and sets.
struct ExtraCase {
    std::uint32_t ch;
    std::uint32_t other[2];
};
constexpr ExtraCase kExtraCases[] = {
    {0x0069, {0x0131, 0}}, {0x0073, {0x017f, 0}}, {0x00b5, {0x03bc, 0}}, {0x0131, {0x0069, 0}},
    {0x017f, {0x0073, 0}}, {0x0345, {0x03b9, 0x1fbe}}, {0x0390, {0x1fd3, 0}}, {0x03b0, {0x1fe3, 0}},
    {0x03b2, {0x03d0, 0}}, {0x03b5, {0x03f5, 0}}, {0x03b8, {0x03d1, 0}}, {0x03b9, {0x0345, 0x1fbe}},
    {0x03ba, {0x03f0, 0}}, {0x03bc, {0x00b5, 0}}, {0x03c0, {0x03d6, 0}}, {0x03c1, {0x03f1, 0}},
    {0x03c2, {0x03c3, 0}}, {0x03c3, {0x03c2, 0}}, {0x03c6, {0x03d5, 0}}, {0x03d0, {0x03b2, 0}},
    {0x03d1, {0x03b8, 0}}, {0x03d5, {0x03c6, 0}}, {0x03d6, {0x03c0, 0}}, {0x03f0, {0x03ba, 0}},
    {0x03f1, {0x03c1, 0}}, {0x03f5, {0x03b5, 0}}, {0x0432, {0x1c80, 0}}, {0x0434, {0x1c81, 0}},
    {0x043e, {0x1c82, 0}}, {0x0441, {0x1c83, 0}}, {0x0442, {0x1c84, 0x1c85}}, {0x044a, {0x1c86, 0}},
    {0x0463, {0x1c87, 0}}, {0x1c80, {0x0432, 0}}, {0x1c81, {0x0434, 0}}, {0x1c82, {0x043e, 0}},
    {0x1c83, {0x0441, 0}}, {0x1c84, {0x0442, 0x1c85}}, {0x1c85, {0x0442, 0x1c84}}, {0x1c86, {0x044a, 0}},
    {0x1c87, {0x0463, 0}}, {0x1c88, {0xa64b, 0}}, {0x1e61, {0x1e9b, 0}}, {0x1e9b, {0x1e61, 0}},
    {0x1fbe, {0x0345, 0x03b9}}, {0x1fd3, {0x0390, 0}}, {0x1fe3, {0x03b0, 0}}, {0xa64b, {0x1c88, 0}},
    {0xfb05, {0xfb06, 0}}, {0xfb06, {0xfb05, 0}},
};

const ExtraCase* extra_cases(std::uint32_t lo) {
    for (const ExtraCase& e : kExtraCases) if (e.ch == lo) return &e;
    return nullptr;
}

bool uni_cased(std::uint32_t c) { return c != lower_uni(c) || c != upper_uni(c); }
bool ascii_cased(std::uint32_t c) { return c < 128 && Py_ISALPHA(static_cast<unsigned char>(c)); }

constexpr std::uint32_t kCharmapSize = 0x10000;  // re's bitmap stops at the BMP

/// Characters as re's charmap holds them: one bit for each of the BMP.
class Charmap {
public:
    void set(std::uint32_t c) {
        if (words_.empty()) words_.resize(kCharmapSize / 64);
        words_[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
    /// Appends the runs of set characters as ranges.
    void runs(std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) const {
        std::uint32_t c = 0;
        while (c < words_.size() * 64) {
            const std::uint64_t ones = words_[c >> 6] >> (c & 63);
            if (!ones) {
                c = (c | 63) + 1;
                continue;
            }
            c += static_cast<std::uint32_t>(std::countr_zero(ones));
            std::uint32_t end = c;
            while (end < words_.size() * 64) {
                const std::uint64_t zeros = ~words_[end >> 6] >> (end & 63);
                if (zeros) {
                    end += static_cast<std::uint32_t>(std::countr_zero(zeros));
                    break;
                }
                end = (end | 63) + 1;
            }
            out.emplace_back(c, end - 1);
            c = end;
        }
    }

private:
    std::vector<std::uint64_t> words_;  // none until a character is set
};

void merge(std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (auto r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    merged.shrink_to_fit();
    ranges = std::move(merged);
}

bool in_ranges(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges, std::uint32_t c) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(c, 0xFFFFFFFFu));
    return it != ranges.begin() && std::prev(it)->second >= c;
}

/// A set built as re's compiler builds it (Lib/re/_compiler.py, _optimize_charset), with the
/// same choice between testing the character itself and its lower case.
std::unique_ptr<CharClass> build_class(const std::vector<SetItem>& items, std::uint32_t flags,
                                       const WideCaseRules& rules) {
    auto cls = std::make_unique<CharClass>();
    const bool icase = flags & kIgnoreCase;
    const bool unicode = flags & kUnicode;
    auto fixup = [&](std::uint32_t c) { return unicode ? lower_uni(c) : lower_ascii(c); };
    auto cased = [&](std::uint32_t c) { return unicode ? uni_cased(c) : ascii_cased(c); };
    Charmap folded;
    auto add_folded = [&](std::uint32_t lo) {
        folded.set(lo);
        if (!unicode) return;
        if (const ExtraCase* e = extra_cases(lo)) {
            for (std::uint32_t k : e->other) if (k) folded.set(k);
        }
    };
    bool hascased = false;
    for (const SetItem& item : items) {
        switch (item.kind) {
        case SetItem::Negate: cls->negate = true; break;
        case SetItem::Cat: cls->categories |= CharClass::category_bit(item.cat, unicode); break;
        case SetItem::Literal:
            if (!icase) {
                cls->ranges.emplace_back(item.lo, item.lo);
            } else if (std::uint32_t lo = fixup(item.lo); lo < kCharmapSize) {
                add_folded(lo);
                hascased = hascased || cased(item.lo);
            } else if (rules.literal_lowered) {
                cls->ranges.emplace_back(lo, lo);
                hascased = hascased || cased(lo);
            } else {
                cls->ranges.emplace_back(item.lo, item.lo);  // kept as written, like older releases
                hascased = true;
            }
            break;
        case SetItem::Range:
            if (!icase) {
                cls->ranges.emplace_back(item.lo, item.hi);
                break;
            }
            {
                bool beyond = false;
                for (std::uint32_t c = item.lo; c <= item.hi; ++c) {
                    std::uint32_t lo = fixup(c);
                    if (lo >= kCharmapSize) {
                        beyond = true;
                        break;
                    }
                    add_folded(lo);
                }
                if (beyond && !unicode && !rules.ascii_range_by_upper) {
                    cls->ranges.emplace_back(item.lo, item.hi);  // re's plain RANGE on the lowered character
                    hascased = true;
                } else if (beyond) {
                    // re's RANGE_UNI_IGNORE: the lowered character or its upper case
                    cls->ranges.emplace_back(item.lo, item.hi);
                    cls->upper_ranges.emplace_back(item.lo, item.hi);
                    hascased = true;
                } else if (!hascased) {
                    for (std::uint32_t c = item.lo; c <= item.hi && !hascased; ++c) hascased = cased(c);
                }
            }
            break;
        }
    }
    folded.runs(cls->ranges);
    merge(cls->ranges);
    merge(cls->upper_ranges);
    if (icase && hascased) cls->lower = unicode ? CharClass::Lower::Unicode : CharClass::Lower::Ascii;
    cls->finish();
    return cls;
}

}  // namespace

bool in_category(Category cat, bool unicode, std::uint32_t c) {
    switch (cat) {
    case Category::Digit: return unicode ? Py_UNICODE_ISDECIMAL(c) : ascii_digit(c);
    case Category::NotDigit: return !(unicode ? Py_UNICODE_ISDECIMAL(c) : ascii_digit(c));
    case Category::Space: return unicode ? Py_UNICODE_ISSPACE(c) : ascii_space(c);
    case Category::NotSpace: return !(unicode ? Py_UNICODE_ISSPACE(c) : ascii_space(c));
    case Category::Word: return unicode ? uni_word(c) : ascii_word(c);
    case Category::NotWord: return !(unicode ? uni_word(c) : ascii_word(c));
    }
    return false;
}

bool CharClass::contains_slow(std::uint32_t ch) const {
    const std::uint32_t c = lower == Lower::Unicode ? lower_uni(ch) : lower == Lower::Ascii ? lower_ascii(ch) : ch;
    bool found = in_ranges(ranges, c);
    for (unsigned bits = categories; !found && bits; bits &= bits - 1) {
        const int bit = std::countr_zero(bits);
        found = in_category(static_cast<Category>(bit / 2), bit & 1, c);
    }
    if (!found && !upper_ranges.empty()) found = in_ranges(upper_ranges, upper_uni(c));
    return found != negate;
}

namespace {

using Latin1 = std::array<std::uint64_t, 4>;

bool bit(const Latin1& bits, std::uint32_t c) { return (bits[c >> 6] >> (c & 63)) & 1; }
void set_bit(Latin1& bits, std::uint32_t c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }

/// Every category's answer below 256, worked out once: nearly every pattern has a \d, \s or \w.
const Latin1& category_latin1(int index) {
    static const std::array<Latin1, 12> tables = [] {
        std::array<Latin1, 12> out{};
        for (int i = 0; i < 12; ++i) {
            for (std::uint32_t c = 0; c < 256; ++c) {
                if (in_category(static_cast<Category>(i / 2), i & 1, c)) set_bit(out[static_cast<std::size_t>(i)], c);
            }
        }
        return out;
    }();
    return tables[static_cast<std::size_t>(index)];
}

}  // namespace

void CharClass::finish() {
    latin1 = {};
    // Below 256 a character lowers to one below 256, but its upper case may lie above.
    if (!upper_ranges.empty()) {
        for (std::uint32_t c = 0; c < 256; ++c) if (contains_slow(c)) set_bit(latin1, c);
        return;
    }
    Latin1 tested{};  // the answer for the lowered character
    for (auto [lo, hi] : ranges) {
        for (std::uint32_t c = lo; c <= hi && c < 256; ++c) set_bit(tested, c);
    }
    for (unsigned bits = categories; bits; bits &= bits - 1) {
        const Latin1& cat = category_latin1(std::countr_zero(bits));
        for (std::size_t w = 0; w < tested.size(); ++w) tested[w] |= cat[w];
    }
    for (std::uint32_t c = 0; c < 256; ++c) {
        const std::uint32_t l = lower == Lower::Unicode ? lower_uni(c) : lower == Lower::Ascii ? lower_ascii(c) : c;
        if (bit(tested, l) != negate) set_bit(latin1, c);
    }
}

namespace {

/// A case-insensitive literal whose lower case has other forms: re tests it as a set of them.
bool folds_to_set(const Node& node, std::uint32_t flags) {
    return (node.kind == NodeKind::Literal || node.kind == NodeKind::NotLiteral) && (flags & kIgnoreCase) &&
           (flags & kUnicode) && uni_cased(node.ch) && extra_cases(lower_uni(node.ch));
}

}  // namespace

bool leaf_test(const Node& node, std::uint32_t flags, const WideCaseRules& rules,
               std::vector<std::unique_ptr<CharClass>>& classes, CharTest& out, std::string& reason) {
    if (flags & kLocale) {
        reason = "the LOCALE flag";
        return false;
    }
    const bool icase = flags & kIgnoreCase;
    const bool unicode = flags & kUnicode;
    switch (node.kind) {
    case NodeKind::Any:
        out = CharTest{(flags & kDotAll) ? CharTest::AnyAll : CharTest::AnyButNewline};
        return true;
    case NodeKind::In:
        classes.push_back(build_class(node.set, flags, rules));
        out = CharTest{CharTest::Set, 0, classes.back().get()};
        return true;
    case NodeKind::Literal:
    case NodeKind::NotLiteral: {
        const bool neg = node.kind == NodeKind::NotLiteral;
        const std::uint32_t c = node.ch;
        if (!icase || !(unicode ? uni_cased(c) : ascii_cased(c))) {
            out = CharTest{neg ? CharTest::NotExact : CharTest::Exact, c};
        } else if (!unicode) {
            out = CharTest{neg ? CharTest::NotLowerAscii : CharTest::LowerAscii, lower_ascii(c)};
        } else if (!folds_to_set(node, flags)) {
            out = CharTest{neg ? CharTest::NotLowerUni : CharTest::LowerUni, lower_uni(c)};
        } else {
            // re matches the lowered character against the lower case and its extra forms
            const std::uint32_t lo = lower_uni(c);
            auto cls = std::make_unique<CharClass>();
            cls->negate = neg;
            cls->lower = CharClass::Lower::Unicode;
            std::vector<std::uint32_t> points{lo};
            for (std::uint32_t k : extra_cases(lo)->other) if (k) points.push_back(k);
            std::sort(points.begin(), points.end());
            for (std::uint32_t p : points) cls->ranges.emplace_back(p, p);
            cls->finish();
            classes.push_back(std::move(cls));
            out = CharTest{CharTest::Set, 0, classes.back().get()};
        }
        return true;
    }
    default:
        reason = "not a single character";
        return false;
    }
}

namespace {

/// The single-character node re repeats with its one-character loop, and the flags it has.
const Node* simple(const Seq& body, std::uint32_t& flags) {
    if (body.size() != 1) return nullptr;
    const Node& n = body[0];
    switch (n.kind) {
    case NodeKind::Literal:
    case NodeKind::NotLiteral:
    case NodeKind::Any:
    case NodeKind::In: return &n;
    case NodeKind::Group:
        if (n.capture || n.atomic) return nullptr;
        flags = combine_flags(flags, n.add_flags, n.del_flags);
        return simple(n.subs[0], flags);
    default: return nullptr;
    }
}

/// The instructions the compiler emits for each sequence, counted on the tree before any is
/// emitted, so that a pattern whose counts multiply past the budget is refused at once. Counts
/// stop just past the budget; a repeat's body is counted once and remembered, for the copies.
class Sizes {
public:
    static constexpr std::uint64_t kOver = kMaxInstructions + 1;

    std::uint64_t of(const Seq& seq) {
        std::uint64_t total = 0;
        for (const Node& n : seq) total = std::min(kOver, total + of(n));
        return total;
    }

    std::uint64_t of_body(const Node& repeat) {
        const Seq& body = repeat.subs[0];
        if (auto it = bodies_.find(&body); it != bodies_.end()) return it->second;
        const std::uint64_t size = of(body);
        bodies_.emplace(&body, size);
        return size;
    }

private:
    std::uint64_t of(const Node& n) {
        switch (n.kind) {
        case NodeKind::Literal:
        case NodeKind::NotLiteral:
        case NodeKind::Any:
        case NodeKind::In:
        case NodeKind::At: return 1;
        case NodeKind::Branch: {
            std::uint64_t total = 2 * (n.subs.size() - 1);  // a split and a jump before each but the last
            for (const Seq& alt : n.subs) total = std::min(kOver, total + of(alt));
            return total;
        }
        case NodeKind::Group: return of(n.subs[0]);
        case NodeKind::Assert: return std::min(kOver, of(n.subs[0]) + 2);
        case NodeKind::Repeat: return repeat(n);
        case NodeKind::Unsupported: return 0;  // not compiled at all
        }
        return 0;
    }

    std::uint64_t repeat(const Node& n) {
        std::uint32_t flags = 0;
        if (simple(n.subs[0], flags)) return 1;
        const std::uint64_t body = of_body(n);
        if (body == 0) return 0;
        std::uint64_t total = std::min<std::uint64_t>(kOver, body * n.min);
        if (n.max == n.min) return total;
        // each optional iteration: split, mark, body, progress (and the jump back of an unbounded loop)
        const bool unbounded = n.max == kMaxRepeat;
        const std::uint64_t optional = unbounded ? 1 : n.max - n.min;
        return std::min(kOver, total + std::min(kOver, optional * (body + 3 + unbounded)));
    }

    std::unordered_map<const Seq*, std::uint64_t> bodies_;
};

/// The character tests of the one-character nodes, each class built once: the copies of a counted
/// repeat compile the very same nodes, and a set written twice gets one class.
class Leaves {
public:
    Leaves(Program& program, const WideCaseRules& rules) : p_(program), rules_(rules) {}

    /// False with `reason` set; `too_large` too when the classes outgrow their budget.
    bool test(const Node& n, std::uint32_t flags, CharTest& out, std::string& reason) {
        // the other tests cost less to make again than to look up
        if (n.kind != NodeKind::In && !folds_to_set(n, flags)) {
            return leaf_test(n, flags, rules_, p_.classes, out, reason);
        }
        if (auto it = by_node_.find({&n, flags}); it != by_node_.end()) {
            out = it->second;
            return true;
        }
        const std::size_t before = p_.classes.size();
        if (!leaf_test(n, flags, rules_, p_.classes, out, reason)) return false;
        if (p_.classes.size() != before && n.kind == NodeKind::In) {
            auto [it, fresh] = by_items_.try_emplace({flags, n.set}, out);
            if (!fresh) {
                p_.classes.pop_back();
                out = it->second;
            }
        }
        if (p_.classes.size() != before) {
            class_bytes_ += p_.classes.back()->bytes();
            if (class_bytes_ > kMaxClassBytes) {
                too_large = true;
                reason = "character sets of more than " + std::to_string(kMaxClassBytes >> 20) + " MiB";
                return false;
            }
        }
        by_node_.emplace(NodeKey{&n, flags}, out);
        return true;
    }

    bool too_large = false;

private:
    struct NodeKey {
        const Node* node;
        std::uint32_t flags;
        bool operator==(const NodeKey&) const = default;
    };
    struct NodeHash {
        std::size_t operator()(const NodeKey& k) const {
            return std::hash<const Node*>{}(k.node) ^ (std::size_t{k.flags} << 1);
        }
    };

    Program& p_;
    const WideCaseRules& rules_;
    std::unordered_map<NodeKey, CharTest, NodeHash> by_node_;
    std::map<std::pair<std::uint32_t, std::vector<SetItem>>, CharTest> by_items_;
    std::size_t class_bytes_ = 0;
};

class Compiler {
public:
    Compiler(Program& program, Leaves& leaves, Sizes& sizes) : p_(program), leaves_(leaves), sizes_(sizes) {}

    bool seq(const Seq& s, std::uint32_t flags) {
        for (const Node& n : s) if (!node(n, flags)) return false;
        return true;
    }

    std::string reason;

private:
    std::int32_t pc() const { return static_cast<std::int32_t>(p_.code.size()); }
    std::int32_t emit(const Inst& inst) {
        p_.code.push_back(inst);
        return pc() - 1;
    }
    bool fail(const char* why) {
        if (reason.empty()) reason = why;
        return false;
    }

    bool node(const Node& n, std::uint32_t flags) {
        if (flags & kLocale) return fail("the LOCALE flag");
        switch (n.kind) {
        case NodeKind::Literal:
        case NodeKind::NotLiteral:
        case NodeKind::Any:
        case NodeKind::In: {
            Inst inst{Op::Char};
            if (!leaves_.test(n, flags, inst.test, reason)) return false;
            emit(inst);
            return true;
        }
        case NodeKind::At: {
            Inst inst{Op::Assertion};
            const bool multi = flags & kMultiline, uni = flags & kUnicode;
            switch (n.at) {
            case At::Beginning: inst.at = multi ? AtTest::BeginningLine : AtTest::Beginning; break;
            case At::BeginningString: inst.at = AtTest::Beginning; break;
            case At::End: inst.at = multi ? AtTest::EndLine : AtTest::End; break;
            case At::EndString: inst.at = AtTest::EndString; break;
            case At::Boundary: inst.at = uni ? AtTest::UniBoundary : AtTest::Boundary; break;
            case At::NonBoundary: inst.at = uni ? AtTest::UniNonBoundary : AtTest::NonBoundary; break;
            }
            emit(inst);
            return true;
        }
        case NodeKind::Branch: {
            std::vector<std::int32_t> jumps;
            for (std::size_t i = 0; i < n.subs.size(); ++i) {
                std::int32_t split = -1;
                if (i + 1 < n.subs.size()) split = emit(Inst{Op::Split});
                if (split >= 0) p_.code[split].x = pc();
                if (!seq(n.subs[i], flags)) return false;
                if (split >= 0) {
                    jumps.push_back(emit(Inst{Op::Jump}));
                    p_.code[split].y = pc();
                }
            }
            for (std::int32_t j : jumps) p_.code[j].x = pc();
            return true;
        }
        case NodeKind::Group:
            if (n.atomic) return fail("an atomic group");
            return seq(n.subs[0], combine_flags(flags, n.add_flags, n.del_flags));
        case NodeKind::Assert: {
            if (n.lookbehind) return fail("a lookbehind assertion");
            std::int32_t at = emit(Inst{Op::LookAhead});
            p_.code[at].negate = n.negative;
            p_.code[at].x = pc();
            if (!seq(n.subs[0], flags)) return false;
            emit(Inst{Op::Match});
            p_.code[at].y = pc();
            return true;
        }
        case NodeKind::Repeat: return repeat(n, flags);
        case NodeKind::Unsupported:
            if (reason.empty()) reason = n.reason;
            return false;
        }
        return fail("an unknown construct");
    }

    bool repeat(const Node& n, std::uint32_t flags) {
        if (n.possessive) return fail("a possessive quantifier");
        const Seq& body = n.subs[0];
        std::uint32_t leaf_flags = flags;
        if (const Node* leaf = simple(body, leaf_flags)) {
            Inst inst{Op::Repeat1};
            if (!leaves_.test(*leaf, leaf_flags, inst.test, reason)) return false;
            inst.min = n.min;
            inst.max = n.max;
            inst.greedy = n.greedy;
            emit(inst);
            return true;
        }
        // A body of no instructions only matches the empty string, however often it is repeated
        // (and it is no copy to count).
        if (sizes_.of_body(n) == 0) return seq(body, flags);
        for (std::uint32_t i = 0; i < n.min; ++i) {
            if (!seq(body, flags)) return false;
        }
        if (n.max == n.min) return true;
        // Optional iterations; one that matched nothing ends the loop, as in re.
        const std::int32_t reg = p_.registers++;
        std::vector<std::int32_t> exits;
        const bool unbounded = n.max == kMaxRepeat;
        const std::uint32_t optional = unbounded ? 1 : n.max - n.min;
        for (std::uint32_t i = 0; i < optional; ++i) {
            std::int32_t split = emit(Inst{Op::Split});
            exits.push_back(split);
            Inst mark{Op::Mark};
            mark.reg = reg;
            std::int32_t body_pc = emit(mark);
            if (!seq(body, flags)) return false;
            Inst progress{Op::Progress};
            progress.reg = reg;
            emit(progress);
            if (unbounded) {
                Inst back{Op::Jump};
                back.x = split;
                emit(back);
            }
            p_.code[split].x = body_pc;  // filled below for lazy loops
        }
        const std::int32_t out = pc();
        for (std::int32_t split : exits) {
            Inst& s = p_.code[split];
            if (n.greedy) {
                s.y = out;
            } else {
                s.y = s.x;
                s.x = out;
            }
        }
        return true;
    }

    Program& p_;
    Leaves& leaves_;
    Sizes& sizes_;
};

/// Adds the tests a match of `seq` can begin with to `out`; true when `seq` can match nothing at
/// all (then what follows it can begin the match too). `unknown` is set for constructs the engine
/// does not run.
bool first_tests(const Seq& seq, std::uint32_t flags, Leaves& leaves, std::vector<CharTest>& out, bool& unknown) {
    for (const Node& n : seq) {
        switch (n.kind) {
        case NodeKind::Literal:
        case NodeKind::NotLiteral:
        case NodeKind::Any:
        case NodeKind::In: {
            CharTest t;
            std::string why;
            if (!leaves.test(n, flags, t, why)) {
                unknown = true;
                return true;
            }
            out.push_back(t);
            return false;
        }
        case NodeKind::At:
        case NodeKind::Assert: continue;  // zero width: the character comes from what follows
        case NodeKind::Group:
            if (!first_tests(n.subs[0], combine_flags(flags, n.add_flags, n.del_flags), leaves, out, unknown)) {
                return false;
            }
            continue;
        case NodeKind::Branch: {
            bool any_empty = false;
            for (const Seq& alt : n.subs) any_empty = first_tests(alt, flags, leaves, out, unknown) || any_empty;
            if (!any_empty) return false;
            continue;
        }
        case NodeKind::Repeat:
            if (!first_tests(n.subs[0], flags, leaves, out, unknown) && n.min >= 1) return false;
            continue;
        case NodeKind::Unsupported:
            unknown = true;
            return true;
        }
    }
    return true;
}

bool cased_under(std::uint32_t flags, std::uint32_t c) {
    if (!(flags & kIgnoreCase)) return false;
    return (flags & kUnicode) ? uni_cased(c) : ascii_cased(c);
}

/// The least number of characters a match takes (Lib/re/_parser.py, getwidth).
std::uint64_t min_width(const Seq& seq) {
    std::uint64_t total = 0;
    for (const Node& n : seq) {
        switch (n.kind) {
        case NodeKind::Literal:
        case NodeKind::NotLiteral:
        case NodeKind::Any:
        case NodeKind::In: total += 1; break;
        case NodeKind::Branch: {
            std::uint64_t least = kMaxRepeat;
            for (const Seq& alt : n.subs) least = std::min(least, min_width(alt));
            total += least;
            break;
        }
        case NodeKind::Group: total += min_width(n.subs[0]); break;
        case NodeKind::Repeat: total += min_width(n.subs[0]) * n.min; break;
        default: break;
        }
        total = std::min<std::uint64_t>(total, kMaxRepeat);
    }
    return total;
}

/// Whether re finds a literal prefix (_get_literal_prefix): {some prefix, the whole sequence}.
std::pair<bool, bool> literal_prefix(const Seq& seq, std::uint32_t flags) {
    bool any = false;
    for (const Node& n : seq) {
        if (n.kind == NodeKind::Literal) {
            if (cased_under(flags, n.ch)) return {any, false};
            any = true;
        } else if (n.kind == NodeKind::Group && !n.atomic) {
            auto [some, all] = literal_prefix(n.subs[0], combine_flags(flags, n.add_flags, n.del_flags));
            any = any || some;
            if (!all) return {any, false};
        } else {
            return {any, false};
        }
    }
    return {any, true};
}

/// The set re's search tests the first character against (_get_charset_prefix), if any.
std::optional<std::vector<SetItem>> charset_prefix(const Seq& seq, std::uint32_t flags) {
    const Seq* cur = &seq;
    for (;;) {
        if (cur->empty()) return std::nullopt;
        const Node& first = (*cur)[0];
        if (first.kind != NodeKind::Group || first.atomic) break;
        flags = combine_flags(flags, first.add_flags, first.del_flags);
        cur = &first.subs[0];
    }
    const Node& n = (*cur)[0];
    if (n.kind == NodeKind::Literal) {
        if (cased_under(flags, n.ch)) return std::nullopt;
        return std::vector<SetItem>{SetItem{SetItem::Literal, n.ch, n.ch}};
    }
    if (n.kind == NodeKind::Branch) {
        std::vector<SetItem> items;
        for (const Seq& alt : n.subs) {
            if (alt.empty() || alt[0].kind != NodeKind::Literal || cased_under(flags, alt[0].ch)) return std::nullopt;
            items.push_back(SetItem{SetItem::Literal, alt[0].ch, alt[0].ch});
        }
        return items;
    }
    if (n.kind == NodeKind::In) {
        if (flags & kIgnoreCase) {
            for (const SetItem& item : n.set) {
                if (item.kind == SetItem::Literal && cased_under(flags, item.lo)) return std::nullopt;
                if (item.kind == SetItem::Range) {
                    if (item.hi > 0xFFFF) return std::nullopt;
                    for (std::uint32_t c = item.lo; c <= item.hi; ++c) if (cased_under(flags, c)) return std::nullopt;
                }
            }
        }
        return n.set;
    }
    return std::nullopt;
}

void set_start_set(const Seq& seq, std::uint32_t flags, const WideCaseRules& rules, Program& p) {
    if (min_width(seq) == 0 || literal_prefix(seq, flags).first) return;
    auto items = charset_prefix(seq, flags);
    if (!items) return;
    // compiled without case folding and with the global flags, as re compiles it
    p.classes.push_back(build_class(*items, flags & ~kIgnoreCase, rules));
    p.start_set = p.classes.back().get();
}

void set_first_chars(const Seq& seq, std::uint32_t flags, Leaves& leaves, Program& p) {
    std::vector<CharTest> tests;
    bool unknown = false;
    if (first_tests(seq, flags, leaves, tests, unknown) || unknown) return;
    FirstChars& f = p.first;
    for (const CharTest& t : tests) {
        for (std::uint32_t c = 0; c < 256; ++c) {
            if (t(c)) f.latin1[c >> 6] |= std::uint64_t{1} << (c & 63);
        }
        if (t.kind == CharTest::Exact) {
            if (t.c >= 256) f.exact.push_back(t.c);
        } else {
            f.others.push_back(t);
        }
    }
    std::sort(f.exact.begin(), f.exact.end());
    f.active = true;
}

/// Numbers the states a search can be in at one position: one per instruction, doubled inside a
/// loop's body (has the iteration consumed anything yet), doubled again for a one-character loop
/// with no upper bound (entering it, and being inside it), and two more for a lookahead (its
/// answer is known, and what it is).
void number_states(Program& p) {
    // A loop's body runs from its Mark to the first Progress of the same register; inner bodies
    // start later and overwrite the outer one's register.
    for (std::size_t m = 0; m < p.code.size(); ++m) {
        if (p.code[m].op != Op::Mark) continue;
        const std::int32_t reg = p.code[m].reg;
        for (std::size_t i = m + 1; i < p.code.size(); ++i) {
            p.code[i].loop = reg;
            if (p.code[i].op == Op::Progress && p.code[i].reg == reg) break;
        }
    }
    // An instruction whose one way in is the fall-through from one that makes no choice is in a
    // state at most as often as that one: it needs no memory of its own.
    std::vector<std::uint32_t> ways_in(p.code.size(), 0);
    for (const Inst& in : p.code) {
        switch (in.op) {
        case Op::Split: ++ways_in[static_cast<std::size_t>(in.x)]; ++ways_in[static_cast<std::size_t>(in.y)]; break;
        case Op::Jump: ++ways_in[static_cast<std::size_t>(in.x)]; break;
        case Op::LookAhead: ++ways_in[static_cast<std::size_t>(in.x)]; ++ways_in[static_cast<std::size_t>(in.y)]; break;
        default: break;
        }
    }
    for (std::size_t i = 0; i < p.code.size(); ++i) {
        const Op before = i == 0 ? Op::Match : p.code[i - 1].op;
        const bool plain = before == Op::Char || before == Op::Assertion || before == Op::Mark || before == Op::Progress;
        p.code[i].once = ways_in[i] == 0 && (i == 0 || plain);  // the first: once per start
    }
    std::uint32_t next = 0;
    for (Inst& in : p.code) {
        const std::uint32_t width = in.loop >= 0 ? 2 : 1;
        in.state = next;
        next += width;
        if (in.op == Op::Repeat1 && in.max == kMaxRepeat) next += width;
        if (in.op == Op::LookAhead) next += 2;
    }
    p.states = next;
}

constexpr std::size_t kMaxLiteralScan = 4096;  // instructions; the dominance test is quadratic

/// The literal prefix, and the longest runs of exact characters past it that every path from the
/// start to the final Match passes through (lookahead bodies are not on those paths).
void find_literals(Program& p) {
    const std::size_t size = p.code.size();
    auto exact = [&](std::size_t i) { return p.code[i].op == Op::Char && p.code[i].test.kind == CharTest::Exact; };
    for (std::size_t i = 0; i < size && exact(i); ++i) p.prefix.push_back(p.code[i].test.c);
    if (size > kMaxLiteralScan) return;
    std::vector<std::vector<std::int32_t>> next(size);
    std::vector<std::uint32_t> preds(size, 0);
    for (std::size_t i = 0; i < size; ++i) {
        const Inst& in = p.code[i];
        const auto me = static_cast<std::int32_t>(i);
        switch (in.op) {
        case Op::Split: next[i] = {in.x, in.y}; break;
        case Op::Jump: next[i] = {in.x}; break;
        case Op::LookAhead: next[i] = {in.y}; break;
        case Op::Match: break;
        default: next[i] = {me + 1}; break;
        }
        for (std::int32_t t : next[i]) ++preds[static_cast<std::size_t>(t)];
    }
    auto dominates = [&](std::size_t cut) {
        std::vector<bool> seen(size, false);
        std::vector<std::size_t> todo{0};
        seen[0] = true;
        while (!todo.empty()) {
            std::size_t i = todo.back();
            todo.pop_back();
            if (i == size - 1) return false;
            if (i == cut) continue;
            for (std::int32_t t : next[i]) {
                if (!seen[static_cast<std::size_t>(t)]) {
                    seen[static_cast<std::size_t>(t)] = true;
                    todo.push_back(static_cast<std::size_t>(t));
                }
            }
        }
        return true;
    };
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // (length, first instruction)
    for (std::size_t i = 0; i < size;) {
        if (!exact(i)) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < size && exact(j) && preds[j] == 1) ++j;  // reached from the one before alone
        if (i > 0 && dominates(i)) runs.emplace_back(j - i, i);
        i = j;
    }
    std::stable_sort(runs.begin(), runs.end(), [](auto a, auto b) { return a.first > b.first; });
    for (std::size_t r = 0; r < runs.size() && r < kMaxRequired; ++r) {
        auto& lit = p.required.emplace_back();
        for (std::size_t i = runs[r].second; i < runs[r].second + runs[r].first; ++i) lit.push_back(p.code[i].test.c);
    }
}

}  // namespace

CompileResult compile(const Seq& seq, std::uint32_t flags, const WideCaseRules& rules) {
    CompileResult result;
    auto program = std::make_unique<Program>();
    if (flags & kTemplate) {
        result.reason = "the TEMPLATE flag";
        return result;
    }
    Sizes sizes;
    if (std::uint64_t size = sizes.of(seq); size < Sizes::kOver) {
        program->code.reserve(size + 1);
    } else {
        result.reason = "more than " + std::to_string(kMaxInstructions) +
                        " instructions (a repeated group is copied for each count)";
        result.too_large = true;
        return result;
    }
    Leaves leaves(*program, rules);
    Compiler compiler(*program, leaves, sizes);
    if (!compiler.seq(seq, flags)) {
        result.reason = compiler.reason.empty() ? "an unsupported construct" : compiler.reason;
        result.too_large = leaves.too_large;
        return result;
    }
    program->code.push_back(Inst{Op::Match});
    if (!seq.empty() && seq[0].kind == NodeKind::At &&
        (seq[0].at == At::BeginningString || (seq[0].at == At::Beginning && !(flags & kMultiline)))) {
        program->anchored = true;
    }
    if (!program->anchored) set_first_chars(seq, flags, leaves, *program);
    set_start_set(seq, flags, rules, *program);
    number_states(*program);
    find_literals(*program);
    // Programs live as long as the catalogue, thousands of them: no room left from growing.
    program->code.shrink_to_fit();
    program->classes.shrink_to_fit();
    result.program = std::move(program);
    return result;
}

}  // namespace orvik::regex
