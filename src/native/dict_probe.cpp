// The dict table layout that dict_probe.hpp copies, checked against the interpreter's own, and the
// whole lookup for the cases the inline probe leaves.
#define Py_BUILD_CORE 1
#include "dict_probe.hpp"

#include <internal/pycore_dict.h>

namespace orvik::dict_probe {

static_assert(sizeof(layout::Keys) == offsetof(PyDictKeysObject, dk_indices));
static_assert(offsetof(layout::Keys, log2_size) == offsetof(PyDictKeysObject, dk_log2_size));
static_assert(offsetof(layout::Keys, log2_index_bytes) == offsetof(PyDictKeysObject, dk_log2_index_bytes));
static_assert(offsetof(layout::Keys, kind) == offsetof(PyDictKeysObject, dk_kind));
static_assert(offsetof(layout::Keys, nentries) == offsetof(PyDictKeysObject, dk_nentries));
static_assert(sizeof(layout::StrEntry) == sizeof(PyDictUnicodeEntry));
static_assert(offsetof(layout::StrEntry, key) == offsetof(PyDictUnicodeEntry, me_key));
static_assert(offsetof(layout::StrEntry, value) == offsetof(PyDictUnicodeEntry, me_value));
static_assert(layout::general == static_cast<int>(DICT_KEYS_GENERAL) &&
              layout::str_keys == static_cast<int>(DICT_KEYS_UNICODE) && layout::split == static_cast<int>(DICT_KEYS_SPLIT));
static_assert(layout::empty_slot == DKIX_EMPTY);
static_assert(offsetof(PyDictValues, values) == 0);  // a split dict's values, by entry index

Answer find_whole(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    const layout::Keys* keys = layout::keys_of(dict);
    if (keys->kind == layout::general) return Answer::ask_dict;
    // A str's hash runs no code and cannot fail; it is kept in the str once made.
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    if (hash == -1) hash = PyObject_Hash(key);
    const layout::StrEntry* entries = layout::str_entries(keys);
    const std::size_t mask = (std::size_t{1} << keys->log2_size) - 1;
    std::size_t perturb = static_cast<std::size_t>(hash);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = mask & (i * 5 + (perturb >>= 5) + 1)) {
        const Py_ssize_t ix = layout::slot(keys, i);
        if (ix == layout::empty_slot) return Answer::absent;
        if (ix < 0) continue;
        const layout::StrEntry& entry = entries[ix];
        if (entry.key == key ||
            (reinterpret_cast<PyASCIIObject*>(entry.key)->hash == hash && _PyUnicode_EQ(entry.key, key))) {
            return layout::value_at(dict, keys, entry, ix, value);
        }
    }
}

}  // namespace orvik::dict_probe
