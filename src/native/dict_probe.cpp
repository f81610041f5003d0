// The probe needs the dict's table layout, which only the interpreter's internal headers give.
#define Py_BUILD_CORE 1
#include "dict_probe.hpp"

#include <internal/pycore_dict.h>

#include <cstdint>

namespace orvik::dict_probe {
namespace {

/// The table's slot `i`: an entry index, DKIX_EMPTY or DKIX_DUMMY (dictobject.c's dictkeys_get_index).
inline Py_ssize_t slot(const PyDictKeysObject* keys, std::size_t i) noexcept {
    const int log2size = DK_LOG_SIZE(keys);
    if (log2size < 8) return reinterpret_cast<const std::int8_t*>(keys->dk_indices)[i];
    if (log2size < 16) return reinterpret_cast<const std::int16_t*>(keys->dk_indices)[i];
    if (log2size >= 32) return reinterpret_cast<const std::int64_t*>(keys->dk_indices)[i];
    return reinterpret_cast<const std::int32_t*>(keys->dk_indices)[i];
}

/// The whole lookup, equal keys of other objects included: `find`'s rare cases.
[[gnu::noinline]] Answer find_equal(PyDictKeysObject* keys, PyObject* key, PyObject** value) noexcept {
    // A str's hash runs no code and cannot fail; it is kept in the str once made.
    const Py_hash_t hash = PyObject_Hash(key);
    const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    const std::size_t mask = DK_SIZE(keys) - 1;
    std::size_t perturb = static_cast<std::size_t>(hash);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = mask & (i * 5 + (perturb >>= 5) + 1)) {
        const Py_ssize_t ix = slot(keys, i);
        if (ix == DKIX_EMPTY) return Answer::absent;
        if (ix < 0) continue;
        const PyDictUnicodeEntry& entry = entries[ix];
        if (entry.me_key == key ||
            (reinterpret_cast<PyASCIIObject*>(entry.me_key)->hash == hash && _PyUnicode_EQ(entry.me_key, key))) {
            *value = entry.me_value;
            return Answer::found;
        }
    }
}

}  // namespace

Answer find(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    PyDictKeysObject* keys = mp->ma_keys;
    if (keys->dk_kind != DICT_KEYS_UNICODE || mp->ma_values != nullptr) return Answer::ask_dict;
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (hash == -1) return find_equal(keys, key, value);
    const PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    const std::size_t mask = DK_SIZE(keys) - 1;
    std::size_t perturb = static_cast<std::size_t>(hash);
    // The dict's own probe sequence (PERTURB_SHIFT 5). The common case, found by identity or not
    // at all, stays here; an equal hash of another object goes the whole way.
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = mask & (i * 5 + (perturb >>= 5) + 1)) {
        const Py_ssize_t ix = slot(keys, i);
        if (ix == DKIX_EMPTY) return Answer::absent;
        if (ix < 0) continue;
        const PyDictUnicodeEntry& entry = entries[ix];
        if (entry.me_key == key) {
            *value = entry.me_value;
            return Answer::found;
        }
        if (reinterpret_cast<PyASCIIObject*>(entry.me_key)->hash == hash) return find_equal(keys, key, value);
    }
}

}  // namespace orvik::dict_probe
