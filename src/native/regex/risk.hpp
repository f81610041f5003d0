// Which expressions are prone to catastrophic backtracking: a repeated body that can match the
// same text in several ways, so that a failing match tries exponentially many splits, in an
// expression that re searches (a construct the engine leaves to it) or that is too large for the
// engine's linear-time search. The linear-time search tries no split twice.
#pragma once

#include "regex/parser.hpp"
#include "regex/program.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvik::regex {

/// A reason naming the first such repetition in `text` and who searches it, or nullopt.
std::optional<std::u32string> backtracking_risk(const Seq& seq, std::uint32_t flags, const WideCaseRules& rules,
                                                const std::vector<std::uint32_t>& text);

}  // namespace orvik::regex
