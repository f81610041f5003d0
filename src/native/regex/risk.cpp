// The backtracking analysis. Character sets are compared on sample characters (all of Latin-1,
// every character the pattern names, and a few from other scripts): two sets overlap when a
// sample is in both. That is exact for what catalogues write and errs towards no warning for
// sets that share only characters no pattern names.

#include "regex/risk.hpp"

#include "regex/matcher.hpp"
#include "regex/program.hpp"

#include <algorithm>

namespace orvik::regex {

namespace {

class Bits {
public:
    explicit Bits(std::size_t n = 0) : words_((n + 63) / 64, 0) {}
    void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }
    Bits& operator|=(const Bits& o) {
        for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= o.words_[i];
        return *this;
    }
    bool meets(const Bits& o) const {
        for (std::size_t i = 0; i < words_.size(); ++i) if (words_[i] & o.words_[i]) return true;
        return false;
    }
    void fill() { std::fill(words_.begin(), words_.end(), ~std::uint64_t{0}); }

private:
    std::vector<std::uint64_t> words_;
};

/// What a sub-expression can begin and end with, and which of those characters a repetition
/// inside it can take.
struct Info {
    Bits first, last;  // characters it can begin / end with
    // For repetitions at its start: what one of their iterations can end with (so they could
    // take over the end of an iteration before); for repetitions at its end, what an iteration
    // can begin with (so they could take over the start of the next).
    Bits first_rep, last_rep;
    bool nullable = true;
    bool ambiguous_branch = false;  // alternatives that can match the same text
};

constexpr std::size_t kMaxSamples = 2048;

class Analysis {
public:
    Analysis(const Seq& seq, const WideCaseRules& rules, const std::vector<std::uint32_t>& text)
        : rules_(rules), text_(text) {
        for (std::uint32_t c = 0; c < 256; ++c) samples_.push_back(c);
        for (std::uint32_t c : {0x100u, 0x130u, 0x131u, 0x17Fu, 0x391u, 0x3B1u, 0x410u, 0x430u, 0x660u, 0x2028u,
                                0x3000u, 0x4E00u, 0xFFFDu, 0x10400u, 0x10428u}) {
            samples_.push_back(c);
        }
        collect(seq);
        std::sort(samples_.begin(), samples_.end());
        samples_.erase(std::unique(samples_.begin(), samples_.end()), samples_.end());
        // Every leaf tests every sample: a huge pattern keeps the analysis to a bounded sample.
        if (samples_.size() > kMaxSamples) samples_.resize(kMaxSamples);
    }

    std::optional<std::u32string> run(const Seq& seq, std::uint32_t flags) {
        analyze(seq, flags);
        return reason_;
    }

private:
    void collect(const Seq& seq) {
        for (const Node& n : seq) {
            if (n.kind == NodeKind::Literal || n.kind == NodeKind::NotLiteral) samples_.push_back(n.ch);
            for (const SetItem& item : n.set) {
                if (item.kind == SetItem::Literal || item.kind == SetItem::Range) {
                    samples_.push_back(item.lo);
                    samples_.push_back(item.hi);
                }
            }
            for (const Seq& sub : n.subs) collect(sub);
        }
    }

    Info empty() const {
        Info info;
        info.first = info.last = info.first_rep = info.last_rep = Bits(samples_.size());
        return info;
    }

    void flag(const Node& n, const char32_t* why) {
        if (reason_) return;
        std::u32string r = U"'";
        for (std::size_t i = n.begin; i < n.end && i < text_.size(); ++i) r.push_back(static_cast<char32_t>(text_[i]));
        r += U"' ";
        r += why;
        reason_ = std::move(r);
    }

    Info analyze(const Seq& seq, std::uint32_t flags) {
        std::vector<Info> infos;
        infos.reserve(seq.size());
        for (const Node& n : seq) infos.push_back(analyze(n, flags));
        Info out = empty();
        for (const Info& i : infos) {
            out.first |= i.first;
            out.first_rep |= i.first_rep;
            if (!i.nullable) break;
        }
        for (auto it = infos.rbegin(); it != infos.rend(); ++it) {
            out.last |= it->last;
            out.last_rep |= it->last_rep;
            if (!it->nullable) break;
        }
        for (const Info& i : infos) {
            out.nullable = out.nullable && i.nullable;
            out.ambiguous_branch = out.ambiguous_branch || i.ambiguous_branch;
        }
        return out;
    }

    Info analyze(const Node& n, std::uint32_t flags) {
        Info out = empty();
        switch (n.kind) {
        case NodeKind::Literal:
        case NodeKind::NotLiteral:
        case NodeKind::Any:
        case NodeKind::In: {
            CharTest test;
            std::string why;
            std::vector<std::unique_ptr<CharClass>> classes;
            if (leaf_test(n, flags & ~kLocale, rules_, classes, test, why)) {
                for (std::size_t i = 0; i < samples_.size(); ++i) if (test(samples_[i])) out.first.set(i);
            } else {
                out.first.fill();
            }
            out.last = out.first;
            out.nullable = false;
            return out;
        }
        case NodeKind::At: return out;
        case NodeKind::Assert:
            analyze(n.subs[0], flags);
            return out;
        case NodeKind::Group: return analyze(n.subs[0], combine_flags(flags, n.add_flags, n.del_flags));
        case NodeKind::Unsupported:
            if (n.subs.empty()) {  // a backreference: any text, perhaps none
                out.first.fill();
                out.last.fill();
                return out;
            }
            [[fallthrough]];
        case NodeKind::Branch: {
            // Two alternatives can match the same text when both can match none, or when one can
            // begin with a character that an earlier one can: the earlier ones are met as one union.
            bool nullable_before = false;
            for (const Seq& alt : n.subs) {
                Info info = analyze(alt, flags);
                if ((info.nullable && nullable_before) || info.first.meets(out.first)) out.ambiguous_branch = true;
                nullable_before = nullable_before || info.nullable;
                out.first |= info.first;
                out.last |= info.last;
                out.first_rep |= info.first_rep;
                out.last_rep |= info.last_rep;
                out.ambiguous_branch = out.ambiguous_branch || info.ambiguous_branch;
            }
            out.nullable = (n.kind == NodeKind::Unsupported && n.subs.size() == 1) || nullable_before;
            return out;
        }
        case NodeKind::Repeat: {
            Info body = analyze(n.subs[0], flags);
            if (n.max >= 3 && !n.possessive) {
                if (body.last_rep.meets(body.first) || body.first_rep.meets(body.last)) {
                    flag(n, U"repeats a body with a repetition of its own: the same text can be split "
                            U"between iterations in many ways");
                } else if (body.ambiguous_branch) {
                    flag(n, U"repeats alternatives that can match the same text");
                }
            }
            out.first = body.first;
            out.last = body.last;
            out.first_rep = body.first_rep;
            out.last_rep = body.last_rep;
            if (n.max >= 2) {
                out.first_rep |= body.last;
                out.last_rep |= body.first;
            }
            out.nullable = n.min == 0 || body.nullable;
            out.ambiguous_branch = body.ambiguous_branch;
            return out;
        }
        }
        return out;
    }

    const WideCaseRules& rules_;
    const std::vector<std::uint32_t>& text_;
    std::vector<std::uint32_t> samples_;
    std::optional<std::u32string> reason_;
};

}  // namespace

std::optional<std::u32string> backtracking_risk(const Seq& seq, std::uint32_t flags, const WideCaseRules& rules,
                                                const std::vector<std::uint32_t>& text) {
    Analysis analysis(seq, rules, text);
    std::optional<std::u32string> reason = analysis.run(seq, flags);
    if (!reason) return reason;
    // Who searches decides whether such a repetition costs anything: the memory of failed states
    // makes it linear; re and the step-counting search try the splits one by one.
    CompileResult compiled = compile(seq, flags, rules);
    if (!compiled.program) {
        *reason += U", and re searches it with no bound (it uses ";
        reason->append(compiled.reason.begin(), compiled.reason.end());
        *reason += U")";
    } else if (in_linear_set(*compiled.program)) {
        return std::nullopt;
    } else {
        *reason += U", and the expression is too large for the linear-time search: the step bound turns "
                   U"such backtracking into misses on long fields";
    }
    return reason;
}

}  // namespace orvik::regex
