// The matcher: whether a program matches anywhere in a subject, in at most a given number of steps.
#pragma once

#include "regex/program.hpp"

#include <cstddef>
#include <cstdint>

namespace orvik::regex {

enum class Outcome { NoMatch, Match, Limit, NoMemory };

/// The bits of failed (instruction, position) states one thread's search may keep: 4 MiB.
constexpr std::size_t kVisitedBudgetBits = std::size_t{32} << 20;
/// The longest line a program in the linear set is sure to be searched in linear time on.
constexpr std::size_t kLinearSubjectLength = std::size_t{64} << 10;

/// Whether every subject up to kLinearSubjectLength is searched with the memory of failed states
/// (time linear in program size times subject length) rather than by counting steps alone.
bool in_linear_set(const Program& program) noexcept;

/// re.search's question (is there a match starting at some position?), counting one step per
/// instruction, per character a loop takes or gives back, and per start position; Limit once the
/// count exceeds `step_limit`; NoMemory when its stack could not grow. Where the program's states
/// on `length` characters fit kVisitedBudgetBits, a search that outlasts a short first try (a
/// few steps a character) starts again and explores no state twice, with the whole bound: the
/// time is linear in program size times length. C is the subject's code unit: 1, 2 or 4 bytes. Never
/// throws, and needs no interpreter lock.
template <class C>
Outcome search(const Program& program, const C* subject, std::size_t length, std::uint64_t step_limit) noexcept;

extern template Outcome search<std::uint8_t>(const Program&, const std::uint8_t*, std::size_t, std::uint64_t) noexcept;
extern template Outcome search<std::uint16_t>(const Program&, const std::uint16_t*, std::size_t, std::uint64_t) noexcept;
extern template Outcome search<std::uint32_t>(const Program&, const std::uint32_t*, std::size_t, std::uint64_t) noexcept;

}  // namespace orvik::regex
