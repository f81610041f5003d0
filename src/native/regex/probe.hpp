// What the running re answers where CPython releases fold case differently, asked of re itself.
#pragma once

#include "regex/program.hpp"

namespace orvik::regex {

/// The running re's rules for case-insensitive sets that reach past U+FFFF; false with an error
/// set when re cannot be asked.
bool probe_wide_case_rules(WideCaseRules& out) noexcept;

}  // namespace orvik::regex
