// A backtracking matcher with an explicit stack, so that neither the subject's length nor the
// pattern's loops can exhaust the C stack, and with a step count that bounds its time.
//
// Where the program's states fit the memory budget, the matcher also remembers every state it
// has explored, across all start positions, and never explores one twice: the search is then
// linear in program size times subject length. A state is the instruction, the position and, in
// a loop's body, whether the loop's current iteration has consumed nothing yet (mark == position):
// Progress asks only "position != mark", and a mark is never ahead of the position, so that bit
// is all a thread can still read of its registers. (An outer loop's Progress is reached only
// through the inner loop's, which passes only after a character was consumed, and then the outer
// mark is behind the position too.) A state met a second time has either failed in every
// continuation already, or is still being explored further up the stack (a cycle through it adds
// nothing); skipping it cannot turn a match into a failure. search only asks whether some thread
// reaches Match, so the order of exploration, which the skipping changes, cannot change the
// answer. A lookahead's body is different: when it matches, states still on its stack have not
// failed, so its bits are taken back then and its answer at that position kept instead.

#include "regex/matcher.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace orvik::regex {

namespace {

// The steps a search may take before it starts again with the memory of explored states.
constexpr std::uint64_t kTrialStepsPerChar = 4;

/// A choice left behind, or a register value to put back.
struct Frame {
    enum Kind : std::uint8_t { Branch, Restore, Greedy, Lazy } kind;
    std::int32_t pc;      // Branch, Greedy: where to go on; Restore: the register; Lazy: the loop
    std::size_t pos;      // Branch: where; Restore: the old value; Greedy, Lazy: the loop's position
    std::size_t aux;      // Greedy: the lowest position it may give back to; Lazy: its count
};

/// One thread's memory of explored states, a row of Program::states bits per position. Rows are
/// cleared when a search first reaches them, so a search pays only for the positions it visits.
struct Visited {
    std::vector<std::uint64_t> bits;
    std::vector<std::uint32_t> entered;  // the search that last entered each instruction
    std::uint32_t epoch = 0;
    std::vector<std::size_t> taken;  // bits set inside lookahead bodies, to take back on a match
};

enum class Resume : std::uint8_t { Thread, Exhausted, Limit };

template <class C, bool Memo>
class Matcher {
public:
    Matcher(const Program& p, const C* s, std::size_t n, std::uint64_t limit, std::vector<Frame>& stack,
            Visited& visited)
        : p_(p), s_(s), n_(n), limit_(limit), stack_(stack), visited_(visited),
          regs_(static_cast<std::size_t>(p.registers), 0) {}

    Outcome search() {
        if (p_.anchored) {
            if (++steps_ > limit_) return Outcome::Limit;
            return attempt(0);
        }
        // Where each literal every match holds is next found: a match from `start` holds it at or
        // after `start`, so the search ends when one is missing from there on. The first try goes
        // without: most matches are found there, and the look would cost more than it saves.
        std::size_t found[kMaxRequired];
        const std::size_t required = p_.required.size();
        for (std::size_t i = 0; i < required; ++i) found[i] = 0;
        bool look = false, looked = false;
        for (std::size_t start = 0; start <= n_; ++start) {
            if (!p_.prefix.empty()) {
                std::size_t at = start;
                if (!find_first(p_.prefix, at)) return Outcome::NoMatch;
                steps_ += at - start;  // positions passed over still count, as if tried
                start = at;
            }
            for (std::size_t i = 0; look && i < required; ++i) {
                if (looked && found[i] >= start) continue;
                found[i] = start;
                if (!find_first(p_.required[i], found[i])) return Outcome::NoMatch;
            }
            looked = look;
            if (++steps_ > limit_) return Outcome::Limit;
            if (p_.first.active && (start == n_ || !p_.first.may_start(s_[start], steps_))) continue;
            if (p_.start_set && (start == n_ || !p_.start_set->contains(s_[start]))) continue;
            Outcome o = attempt(start);
            if (o != Outcome::NoMatch) return o;
            look = true;
        }
        return Outcome::NoMatch;
    }

private:
    Outcome attempt(std::size_t start) {
        if constexpr (Memo) row(start);  // no thread goes below its start: the rows cleared begin here
        return run(0, start);
    }

    // ------------------------------------------------------------------------ literals

    bool literal_at(const std::vector<std::uint32_t>& lit, std::size_t at) const {
        for (std::size_t i = 1; i < lit.size(); ++i) {
            if (s_[at + i] != lit[i]) return false;
        }
        return true;
    }

    /// The first place at or after `at` where `lit` begins.
    bool find_first(const std::vector<std::uint32_t>& lit, std::size_t& at) const {
        if (lit.size() > n_ || lit[0] > static_cast<C>(~C{0})) return false;
        const std::size_t end = n_ - lit.size() + 1;
        const C first = static_cast<C>(lit[0]);
        for (std::size_t i = at; i < end; ++i) {
            if constexpr (sizeof(C) == 1) {
                const void* hit = std::memchr(s_ + i, first, end - i);
                if (!hit) return false;
                i = static_cast<std::size_t>(static_cast<const C*>(hit) - s_);
            } else if (s_[i] != first) {
                continue;
            }
            if (literal_at(lit, i)) {
                at = i;
                return true;
            }
        }
        return false;
    }

    // ------------------------------------------------------------------------ explored states

    /// Marks state `slot` of instruction `in` at `pos` explored; false if it already was.
    [[gnu::always_inline]] bool visit(const Inst& in, std::uint32_t slot, std::size_t pos) {
        if constexpr (!Memo) {
            return true;
        } else {
            const bool fresh = in.loop >= 0 && regs_[static_cast<std::size_t>(in.loop)] == pos;
            const std::size_t bit = row(pos) + in.state + slot + fresh;
            std::uint64_t& word = visited_.bits[bit >> 6];
            const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
            if (word & mask) return false;
            word |= mask;
            if (depth_ > 0) visited_.taken.push_back(bit);
            return true;
        }
    }

    /// The first bit of the row of `pos`, cleared if this search has not reached it yet. Positions
    /// are never below the first start, so the rows cleared are one range that grows upwards.
    std::size_t row(std::size_t pos) {
        const std::size_t width = p_.states;
        if (pos >= cleared_to_) {
            if (!cleared_any_) {
                cleared_any_ = true;
                cleared_to_ = pos;
            }
            const std::size_t to_row = std::min(n_ + 1, std::max(pos + 1, cleared_to_ + 1024 / width + 1));
            const std::size_t from = cleared_to_ * width, to = to_row * width;
            std::uint64_t* w = visited_.bits.data();
            std::size_t first_whole = from >> 6;
            if (from & 63) {
                w[first_whole++] &= (std::uint64_t{1} << (from & 63)) - 1;  // the bits below are a row in use
            }
            const std::size_t end_word = (to + 63) >> 6;
            if (end_word > first_whole) std::memset(w + first_whole, 0, (end_word - first_whole) * sizeof *w);
            cleared_to_ = to_row;
        }
        return pos * width;
    }

    // ------------------------------------------------------------------------ one thread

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

    static std::uint32_t width_of(const Inst& in) { return in.loop >= 0 ? 2 : 1; }

    /// Enters a one-character loop at `pos`: the characters it must take, then as many more as it
    /// may (greedy) or none (lazy). NoMatch when it cannot, or when, with memory, every place it
    /// could stop has been explored from an earlier entry.
    [[gnu::always_inline]] Outcome repeat(const Inst& in, std::int32_t& pc, std::size_t& pos) {
        const std::size_t room = n_ - pos;
        const bool unbounded = in.max == kMaxRepeat;
        const std::size_t most = unbounded || in.max > room ? room : in.max;
        std::size_t k = 0;
        if (Memo && unbounded) {
            // Being inside the loop at a position is one state, whatever the count: stop where an
            // earlier entry was, since every place from there on has been tried.
            // The first entry in a search marks nothing on its way: only a later one can meet it.
            k = run_length(in.test, pos, std::min<std::size_t>(in.min, room));
            if (k < in.min) return count(k, Outcome::NoMatch);
            if (!visit(in, width_of(in), pos + k)) return count(k, Outcome::NoMatch);
            if (in.greedy) {
                std::uint32_t& entered = visited_.entered[static_cast<std::size_t>(pc)];
                k += entered == visited_.epoch ? mark_run(in, pos + k, most - k) : run_length(in.test, pos + k, most - k);
                entered = visited_.epoch;
            }
        } else {
            k = run_length(in.test, pos, in.greedy ? most : std::min<std::size_t>(in.min, room));
            if (k < in.min) return count(k, Outcome::NoMatch);
        }
        if (in.greedy) {
            if (k > in.min) stack_.push_back(Frame{Frame::Greedy, pc + 1, pos + k, pos + in.min});
        } else {
            stack_.push_back(Frame{Frame::Lazy, pc, pos + k, k});
        }
        pos += k;
        ++pc;
        return count(k, Outcome::Match);
    }

    /// How many characters from `from` on, at most `most`, pass `test`.
    std::size_t run_length(const CharTest& test, std::size_t from, std::size_t most) const {
        const C* begin = s_ + from;
        const C* end = begin + most;
        switch (test.kind) {
        case CharTest::AnyAll: return most;
        case CharTest::AnyButNewline:
            if constexpr (sizeof(C) == 1) {
                // An empty subject has no storage: memchr must not see its null pointer.
                if (most == 0) return 0;
                const void* nl = std::memchr(begin, '\n', most);
                return nl ? static_cast<std::size_t>(static_cast<const C*>(nl) - begin) : most;
            } else {
                return static_cast<std::size_t>(std::find(begin, end, C{'\n'}) - begin);
            }
        case CharTest::Set: {
            const CharClass& set = *test.set;
            const C* at = begin;
            while (at != end && set.contains(*at)) ++at;
            return static_cast<std::size_t>(at - begin);
        }
        default: {
            const C* at = begin;
            while (at != end && test(*at)) ++at;
            return static_cast<std::size_t>(at - begin);
        }
        }
    }

    /// How many characters from `from` (at most `most`) a one-character loop takes before one
    /// fails its test or the loop reaches a position an earlier entry was inside it at; marks
    /// the positions it reaches. Past `from` no mark can equal the position, so the bit is plain.
    std::size_t mark_run(const Inst& in, std::size_t from, std::size_t most) {
        std::size_t k = 0;
        std::uint64_t* w = visited_.bits.data();
        while (k < most && in.test(s_[from + k])) {
            const std::size_t p = from + k + 1;
            if (p >= cleared_to_) row(p);
            const std::size_t bit = p * p_.states + in.state + width_of(in);
            const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
            if (w[bit >> 6] & mask) break;
            w[bit >> 6] |= mask;
            if (depth_ > 0) visited_.taken.push_back(bit);
            ++k;
        }
        return k;
    }

    Outcome count(std::size_t k, Outcome o) {
        steps_ += k;
        return steps_ > limit_ ? Outcome::Limit : o;
    }

    /// Whether the lookahead at `pos` finds its body; Limit when the bound was hit inside it.
    Outcome look_ahead(const Inst& in, std::size_t pos) {
        std::size_t known = 0;
        if constexpr (Memo) {
            known = row(pos) + in.state + width_of(in);
            const std::uint64_t* w = visited_.bits.data();
            if ((w[known >> 6] >> (known & 63)) & 1) {
                return (w[(known + 1) >> 6] >> ((known + 1) & 63)) & 1 ? Outcome::Match : Outcome::NoMatch;
            }
        }
        const std::size_t taken = visited_.taken.size();
        ++depth_;
        Outcome o = run(in.x, pos);
        --depth_;
        if constexpr (Memo) {
            if (o == Outcome::Limit) return o;
            if (o == Outcome::Match) {
                for (std::size_t i = taken; i < visited_.taken.size(); ++i) {
                    const std::size_t bit = visited_.taken[i];
                    visited_.bits[bit >> 6] &= ~(std::uint64_t{1} << (bit & 63));
                }
            }
            visited_.taken.resize(taken);  // a failed body's states stay failed
            std::uint64_t* w = visited_.bits.data();
            w[known >> 6] |= std::uint64_t{1} << (known & 63);
            if (o == Outcome::Match) w[(known + 1) >> 6] |= std::uint64_t{1} << ((known + 1) & 63);
        }
        return o;
    }

    /// Runs one thread from `pc` at `pos` until it fails (NoMatch) or reaches a Match; choices
    /// it passes are left on the stack.
    [[gnu::always_inline]] Outcome step(std::int32_t pc, std::size_t pos) {
        for (;;) {
            if (++steps_ > limit_) return Outcome::Limit;
            const Inst& in = p_.code[static_cast<std::size_t>(pc)];
            if (!in.once && !visit(in, 0, pos)) return Outcome::NoMatch;
            switch (in.op) {
            case Op::Char:
                if (pos < n_ && in.test(s_[pos])) {
                    ++pos;
                    ++pc;
                    continue;
                }
                return Outcome::NoMatch;
            case Op::Assertion:
                if (!at(in.at, pos)) return Outcome::NoMatch;
                ++pc;
                continue;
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
                if (pos == regs_[static_cast<std::size_t>(in.reg)]) return Outcome::NoMatch;
                ++pc;
                continue;
            case Op::Repeat1: {
                Outcome o = repeat(in, pc, pos);
                if (o != Outcome::Match) return o;
                continue;
            }
            case Op::LookAhead: {
                Outcome o = look_ahead(in, pos);
                if (o == Outcome::Limit) return o;
                if ((o == Outcome::Match) == in.negate) return Outcome::NoMatch;
                pc = in.y;
                continue;
            }
            case Op::Match: return Outcome::Match;
            }
        }
    }

    /// Pops the stack down to `base` until a choice gives a thread to resume at `pc`, `pos`.
    [[gnu::always_inline]] Resume backtrack(std::size_t base, std::int32_t& pc, std::size_t& pos) {
        for (;;) {
            if (stack_.size() == base) return Resume::Exhausted;
            if (++steps_ > limit_) return Resume::Limit;
            Frame f = stack_.back();
            stack_.pop_back();
            switch (f.kind) {
            case Frame::Branch:
                pc = f.pc;
                pos = f.pos;
                return Resume::Thread;
            case Frame::Restore:
                regs_[static_cast<std::size_t>(f.pc)] = f.pos;
                continue;
            case Frame::Greedy: {
                pos = f.pos - 1;
                // Give back up to the next place where the literal that follows can match
                // (each character given back still counts).
                const Inst& next = p_.code[static_cast<std::size_t>(f.pc)];
                if (next.op == Op::Char && next.test.kind == CharTest::Exact) {
                    const std::size_t from = pos;
                    while (pos > f.aux && (pos >= n_ || s_[pos] != next.test.c)) --pos;
                    steps_ += from - pos;
                    if (steps_ > limit_) return Resume::Limit;
                }
                if (pos > f.aux) stack_.push_back(Frame{Frame::Greedy, f.pc, pos, f.aux});
                pc = f.pc;
                return Resume::Thread;
            }
            case Frame::Lazy: {
                const Inst& loop = p_.code[static_cast<std::size_t>(f.pc)];
                if ((loop.max == kMaxRepeat || f.aux < loop.max) && f.pos < n_ && loop.test(s_[f.pos])) {
                    if (Memo && loop.max == kMaxRepeat && !visit(loop, width_of(loop), f.pos + 1)) continue;
                    stack_.push_back(Frame{Frame::Lazy, f.pc, f.pos + 1, f.aux + 1});
                    pos = f.pos + 1;
                    pc = f.pc + 1;
                    return Resume::Thread;
                }
                continue;
            }
            }
        }
    }

    /// Runs from `pc` at `pos` until the program's (or the lookahead's) Match, or until every
    /// choice made since the call has failed.
    Outcome run(std::int32_t pc, std::size_t pos) {
        const std::size_t base = stack_.size();
        for (;;) {
            Outcome o = step(pc, pos);
            if (o == Outcome::Match) stack_.resize(base);
            if (o != Outcome::NoMatch) return o;
            switch (backtrack(base, pc, pos)) {
            case Resume::Thread: continue;
            case Resume::Exhausted: return Outcome::NoMatch;
            case Resume::Limit: return Outcome::Limit;
            }
        }
    }

    const Program& p_;
    const C* s_;
    std::size_t n_;
    std::uint64_t limit_;
    std::uint64_t steps_ = 0;
    std::vector<Frame>& stack_;
    Visited& visited_;
    std::vector<std::size_t> regs_;
    std::size_t cleared_to_ = 0;  // the rows this search has cleared end here
    bool cleared_any_ = false;
    int depth_ = 0;               // lookahead bodies being run
};

/// Whether the states of `program` on `length` characters fit the budget.
bool fits(const Program& program, std::size_t length) noexcept {
    return program.states != 0 && program.states <= kVisitedBudgetBits / (length + 1);
}

}  // namespace

bool in_linear_set(const Program& program) noexcept { return fits(program, kLinearSubjectLength); }

template <class C>
Outcome search(const Program& program, const C* subject, std::size_t length, std::uint64_t step_limit) noexcept {
    // One stack and one memory per thread, kept between calls: the matcher never calls back into
    // Python, so a call cannot start another on the same thread while it runs.
    thread_local std::vector<Frame> stack;
    thread_local Visited visited;
    Outcome o = Outcome::NoMemory;
    try {
        stack.clear();
        visited.taken.clear();
        // Most searches end within a few steps a character; those go without the memory, whose
        // rows cost more than the search itself on a short answer. A search that takes longer
        // starts again, remembering, with the whole bound.
        const std::uint64_t trial = std::min<std::uint64_t>(step_limit, kTrialStepsPerChar * (length + 1));
        const bool remembers = fits(program, length);
        o = Matcher<C, false>(program, subject, length, remembers ? trial : step_limit, stack, visited).search();
        if (o == Outcome::Limit && trial < step_limit && remembers) {
            stack.clear();
            const std::size_t words = (program.states * (length + 1) + 63) / 64 + 1;
            if (visited.bits.size() < words) visited.bits.resize(words);
            if (++visited.epoch == 0) {
                std::fill(visited.entered.begin(), visited.entered.end(), 0);
                visited.epoch = 1;
            }
            if (visited.entered.size() < program.code.size()) visited.entered.resize(program.code.size(), 0);
            o = Matcher<C, true>(program, subject, length, step_limit, stack, visited).search();
        }
    } catch (const std::bad_alloc&) {
        stack = std::vector<Frame>();
        visited = Visited();
    }
    stack.clear();
    if (stack.capacity() > (std::size_t{1} << 20)) stack = std::vector<Frame>();  // give back a big one
    if (visited.taken.capacity() > (std::size_t{1} << 20)) visited.taken = std::vector<std::size_t>();
    return o;
}

template Outcome search<std::uint8_t>(const Program&, const std::uint8_t*, std::size_t, std::uint64_t) noexcept;
template Outcome search<std::uint16_t>(const Program&, const std::uint16_t*, std::size_t, std::uint64_t) noexcept;
template Outcome search<std::uint32_t>(const Program&, const std::uint32_t*, std::size_t, std::uint64_t) noexcept;

}  // namespace orvik::regex
