// Reads of an exact dict by an exact str key, straight from the dict's table.
#pragma once

#include "pyref.hpp"

namespace orvik::dict_probe {

enum class Answer { found, absent, ask_dict };

/// Looks `key` up in `dict` as the dict's own lookup does for a str key in a combined table of str
/// keys (the common case, and one where the lookup runs no code). For any other table kind it
/// answers `ask_dict`, and the caller asks the dict. Never runs code, never sets an error.
/// Both arguments must be exact: `PyDict_CheckExact(dict)`, `PyUnicode_CheckExact(key)`.
Answer find(PyObject* dict, PyObject* key, PyObject** value) noexcept;

}  // namespace orvik::dict_probe
