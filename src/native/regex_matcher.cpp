// A backtracking matcher with an explicit stack, so that neither the subject's length nor the
// pattern's loops can exhaust the C stack, and with a step count that bounds its time.

#include "regex_matcher.hpp"

#include <new>
#include <vector>

namespace orvik::regex {

namespace {

/// A choice left behind, or a register value to put back.
struct Frame {
    enum Kind : std::uint8_t { Branch, Restore, Greedy, Lazy } kind;
    std::int32_t pc;      // Branch, Greedy: where to go on; Restore: the register; Lazy: the loop
    std::size_t pos;      // Branch: where; Restore: the old value; Greedy, Lazy: the loop's position
    std::size_t aux;      // Greedy: the lowest position it may give back to; Lazy: its count
};

template <class C>
class Matcher {
public:
    Matcher(const Program& p, const C* s, std::size_t n, std::uint64_t limit, std::vector<Frame>& stack)
        : p_(p), s_(s), n_(n), limit_(limit), stack_(stack), regs_(static_cast<std::size_t>(p.registers), 0) {}

    Outcome search() {
        const std::size_t last = p_.anchored ? 0 : n_;
        for (std::size_t start = 0; start <= last; ++start) {
            if (++steps_ > limit_) return Outcome::Limit;
            if (p_.first.active && (start == n_ || !p_.first.may_start(s_[start], steps_))) continue;
            if (p_.start_set && (start == n_ || !p_.start_set->contains(s_[start]))) continue;
            Outcome o = run(0, start);
            if (o != Outcome::NoMatch) return o;
        }
        return Outcome::NoMatch;
    }

private:
    bool word(std::size_t i, bool unicode) const {
        return unicode ? uni_word(s_[i]) : ascii_word(s_[i]);
    }

    bool at(AtTest t, std::size_t pos) const {
        switch (t) {
        case AtTest::Beginning: return pos == 0;
        case AtTest::BeginningLine: return pos == 0 || s_[pos - 1] == '\n';
        case AtTest::End: return pos == n_ || (pos + 1 == n_ && s_[pos] == '\n');
        case AtTest::EndLine: return pos == n_ || s_[pos] == '\n';
        case AtTest::EndString: return pos == n_;
        case AtTest::Boundary:
        case AtTest::NonBoundary:
        case AtTest::UniBoundary:
        case AtTest::UniNonBoundary: {
            if (n_ == 0) return false;  // re: neither holds in an empty subject
            const bool uni = t == AtTest::UniBoundary || t == AtTest::UniNonBoundary;
            const bool before = pos > 0 && word(pos - 1, uni);
            const bool here = pos < n_ && word(pos, uni);
            return (t == AtTest::Boundary || t == AtTest::UniBoundary) ? before != here : before == here;
        }
        }
        return false;
    }

    /// Runs from `pc` at `pos` until the program's (or the look-ahead's) Match, or until every
    /// choice made since the call has failed.
    Outcome run(std::int32_t pc, std::size_t pos) {
        const std::size_t base = stack_.size();
        for (;;) {
            if (++steps_ > limit_) return Outcome::Limit;
            const Inst& in = p_.code[static_cast<std::size_t>(pc)];
            switch (in.op) {
            case Op::Char:
                if (pos < n_ && in.test(s_[pos])) {
                    ++pos;
                    ++pc;
                    continue;
                }
                break;
            case Op::Assertion:
                if (at(in.at, pos)) {
                    ++pc;
                    continue;
                }
                break;
            case Op::Split:
                stack_.push_back(Frame{Frame::Branch, in.y, pos, 0});
                pc = in.x;
                continue;
            case Op::Jump:
                pc = in.x;
                continue;
            case Op::Mark: {
                std::size_t& r = regs_[static_cast<std::size_t>(in.reg)];
                stack_.push_back(Frame{Frame::Restore, in.reg, r, 0});
                r = pos;
                ++pc;
                continue;
            }
            case Op::Progress:
                if (pos != regs_[static_cast<std::size_t>(in.reg)]) {
                    ++pc;
                    continue;
                }
                break;
            case Op::Repeat1: {
                const std::size_t room = n_ - pos;
                const std::size_t most = in.max == kMaxRepeat || in.max > room ? room : in.max;
                const std::size_t need = in.greedy ? most : std::min<std::size_t>(in.min, room);
                std::size_t k = 0;
                while (k < need && in.test(s_[pos + k])) ++k;
                steps_ += k;
                if (steps_ > limit_) return Outcome::Limit;
                if (k < in.min) break;
                if (in.greedy) {
                    if (k > in.min) stack_.push_back(Frame{Frame::Greedy, pc + 1, pos + k, pos + in.min});
                } else {
                    stack_.push_back(Frame{Frame::Lazy, pc, pos + k, k});
                }
                pos += k;
                ++pc;
                continue;
            }
            case Op::LookAhead: {
                Outcome o = run(in.x, pos);
                if (o == Outcome::Limit) return o;
                if ((o == Outcome::Match) != in.negate) {
                    pc = in.y;
                    continue;
                }
                break;
            }
            case Op::Match:
                stack_.resize(base);
                return Outcome::Match;
            }
            // Failure: resume at the latest choice.
            for (;;) {
                if (stack_.size() == base) return Outcome::NoMatch;
                if (++steps_ > limit_) return Outcome::Limit;
                Frame f = stack_.back();
                stack_.pop_back();
                if (f.kind == Frame::Branch) {
                    pc = f.pc;
                    pos = f.pos;
                    break;
                }
                if (f.kind == Frame::Restore) {
                    regs_[static_cast<std::size_t>(f.pc)] = f.pos;
                    continue;
                }
                if (f.kind == Frame::Greedy) {
                    pos = f.pos - 1;
                    // Give back up to the next place where the literal that follows can match
                    // (each character given back still counts).
                    const Inst& next = p_.code[static_cast<std::size_t>(f.pc)];
                    if (next.op == Op::Char && next.test.kind == CharTest::Exact) {
                        const std::size_t from = pos;
                        while (pos > f.aux && (pos >= n_ || s_[pos] != next.test.c)) --pos;
                        steps_ += from - pos;
                        if (steps_ > limit_) return Outcome::Limit;
                    }
                    if (pos > f.aux) stack_.push_back(Frame{Frame::Greedy, f.pc, pos, f.aux});
                    pc = f.pc;
                    break;
                }
                const Inst& loop = p_.code[static_cast<std::size_t>(f.pc)];
                if ((loop.max == kMaxRepeat || f.aux < loop.max) && f.pos < n_ && loop.test(s_[f.pos])) {
                    stack_.push_back(Frame{Frame::Lazy, f.pc, f.pos + 1, f.aux + 1});
                    pos = f.pos + 1;
                    pc = f.pc + 1;
                    break;
                }
            }
        }
    }

    const Program& p_;
    const C* s_;
    std::size_t n_;
    std::uint64_t limit_;
    std::uint64_t steps_ = 0;
    std::vector<Frame>& stack_;
    std::vector<std::size_t> regs_;
};

}  // namespace

bool in_linear_set(const Program& program) noexcept {
    return program.code.size() <= kVisitedBudgetBits / (kLinearSubjectLength + 1);
}

template <class C>
Outcome search(const Program& program, const C* subject, std::size_t length, std::uint64_t step_limit) noexcept {
    // One stack per thread, kept between calls: the matcher never calls back into Python, so a
    // call cannot start another on the same thread while it runs.
    thread_local std::vector<Frame> stack;
    Outcome o = Outcome::NoMemory;
    try {
        stack.clear();
        Matcher<C> m(program, subject, length, step_limit, stack);
        o = m.search();
    } catch (const std::bad_alloc&) {
        stack = std::vector<Frame>();
    }
    stack.clear();
    if (stack.capacity() > (std::size_t{1} << 20)) stack = std::vector<Frame>();  // give back a big one
    return o;
}

template Outcome search<std::uint8_t>(const Program&, const std::uint8_t*, std::size_t, std::uint64_t) noexcept;
template Outcome search<std::uint16_t>(const Program&, const std::uint16_t*, std::size_t, std::uint64_t) noexcept;
template Outcome search<std::uint32_t>(const Program&, const std::uint32_t*, std::size_t, std::uint64_t) noexcept;

}  // namespace orvik::regex
