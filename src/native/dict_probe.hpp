// Reads of an exact dict by an exact str key, straight from the dict's table. The table's layout
// is the interpreter's internal one; dict_probe.cpp checks this copy against it at build time.
#pragma once

#include "pyref.hpp"

#include <cstddef>
#include <cstdint>

namespace orvik::dict_probe {

enum class Answer { found, absent, ask_dict };

namespace layout {

/// The head of a dict's keys object (PyDictKeysObject); the slot indices follow it.
struct Keys {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};

/// An entry of a table of str keys (PyDictUnicodeEntry).
struct StrEntry {
    PyObject* key;
    PyObject* value;
};

enum Kind : std::uint8_t { general = 0, str_keys = 1, split = 2 };
constexpr Py_ssize_t empty_slot = -1;

inline const Keys* keys_of(PyObject* dict) noexcept {
    return reinterpret_cast<const Keys*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

/// The table's slot `i`: an entry index, empty (-1) or deleted (-2).
inline Py_ssize_t slot(const Keys* keys, std::size_t i) noexcept {
    const char* indices = reinterpret_cast<const char*>(keys + 1);
    const int log2size = keys->log2_size;
    if (log2size < 8) return reinterpret_cast<const std::int8_t*>(indices)[i];
    if (log2size < 16) return reinterpret_cast<const std::int16_t*>(indices)[i];
    if (log2size >= 32) return reinterpret_cast<const std::int64_t*>(indices)[i];
    return reinterpret_cast<const std::int32_t*>(indices)[i];
}

inline const StrEntry* str_entries(const Keys* keys) noexcept {
    return reinterpret_cast<const StrEntry*>(reinterpret_cast<const char*>(keys + 1) +
                                             (std::size_t{1} << keys->log2_index_bytes));
}

/// The value of the entry at `ix` that holds the key: in the entry for a combined table, in the
/// dict's own values for a split one, where the key may have none in this dict.
inline Answer value_at(PyObject* dict, const Keys* keys, const StrEntry& entry, Py_ssize_t ix,
                       PyObject** value) noexcept {
    if (keys->kind != split) [[likely]] {
        *value = entry.value;  // an entry that holds a key holds its value
        return Answer::found;
    }
    *value = reinterpret_cast<PyObject**>(reinterpret_cast<PyDictObject*>(dict)->ma_values)[ix];
    return *value ? Answer::found : Answer::absent;
}

}  // namespace layout

/// `find` the whole way, for what its inline part leaves: split and large tables, a key not hashed
/// yet, an equal hash of another object.
Answer find_whole(PyObject* dict, PyObject* key, PyObject** value) noexcept;

/// Looks `key` up in `dict` as the dict's own lookup does for a str key in a table of str keys,
/// combined or split (the common cases, and ones where the lookup runs no code). For a table of
/// other keys it answers `ask_dict`, and the caller asks the dict. Never runs code, never sets an
/// error. Both arguments must be exact: `PyDict_CheckExact(dict)`, `PyUnicode_CheckExact(key)`.
inline Answer find(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    const layout::Keys* keys = layout::keys_of(dict);
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    const int log2size = keys->log2_size;
    // A small combined table: as many bytes of slots as slots (one byte each), then the entries.
    if (keys->kind != layout::str_keys || keys->log2_index_bytes != log2size || hash == -1) [[unlikely]] {
        return find_whole(dict, key, value);
    }
    const auto* slots = reinterpret_cast<const std::int8_t*>(keys + 1);
    const auto* entries = reinterpret_cast<const layout::StrEntry*>(slots + (std::size_t{1} << log2size));
    const std::size_t mask = (std::size_t{1} << log2size) - 1;
    std::size_t perturb = static_cast<std::size_t>(hash);
    // The dict's own probe sequence (PERTURB_SHIFT 5). The common case, found by identity or not
    // at all, stays here; an equal hash of another object goes the whole way.
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = mask & (i * 5 + (perturb >>= 5) + 1)) {
        const Py_ssize_t ix = slots[i];
        if (ix == layout::empty_slot) return Answer::absent;
        if (ix < 0) continue;
        const layout::StrEntry& entry = entries[ix];
        if (entry.key == key) {
            *value = entry.value;  // an entry that holds a key holds its value
            return Answer::found;
        }
        if (reinterpret_cast<PyASCIIObject*>(entry.key)->hash == hash) return find_whole(dict, key, value);
    }
}

/// `PyDict_Next(dict, position, key, value)` (borrowed key and value), walked straight through the
/// entries of a combined table of str keys.
inline bool next(PyObject* dict, Py_ssize_t* position, PyObject** key, PyObject** value) noexcept {
    const layout::Keys* keys = layout::keys_of(dict);
    if (keys->kind != layout::str_keys || reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr) {
        return PyDict_Next(dict, position, key, value);
    }
    const layout::StrEntry* entries = layout::str_entries(keys);
    for (Py_ssize_t i = *position; i >= 0 && i < keys->nentries; ++i) {
        if (entries[i].value != nullptr) {  // deleted entries hold none
            *key = entries[i].key;
            *value = entries[i].value;
            *position = i + 1;
            return true;
        }
    }
    return false;
}

/// Whether `dict` (an exact dict) has a table of str keys only, where a str key's lookup runs no code.
inline bool has_str_keys_only(PyObject* dict) noexcept { return layout::keys_of(dict)->kind != layout::general; }

}  // namespace orvik::dict_probe
