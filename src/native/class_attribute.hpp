// `getattr(cls, name)` for a class whose metatype reads attributes as `type` does, with the MRO
// lookups remembered while the types are unchanged. Shared by the singleton wrapper, which forwards
// attribute reads to its class, and the catalogue, which reads its steps from the class for every
// event it loads.
#pragma once

#include "pyref.hpp"

#include <cstddef>
#include <type_traits>

namespace orvik {

/// One remembered class attribute: what the class's MRO holds under `name`, valid while neither the
/// class nor its metatype changes (type version tags are never reused, so an unchanged tag also
/// means the same class) and the metatype has nothing of that name. The name is held, so that no
/// other str comes to stand at its address.
struct ClassAttribute {
    Ref name;
    unsigned int class_version = 0;
    unsigned int meta_version = 0;
    PyObject* attribute = nullptr;  // borrowed from the class's MRO
};

/// Remembered class attributes by the name's hash, in windows of a few slots, so that names whose
/// hashes meet stay remembered side by side.
struct ClassAttributeTable {
    ClassAttribute slots[64];

    void clear() noexcept {
        for (ClassAttribute& slot : slots) slot = ClassAttribute();
    }

    /// The slot holding `name` within its window, else the window's first free slot, else its first.
    ClassAttribute& slot_for(Py_hash_t hash, PyObject* name) noexcept {
        constexpr std::size_t count = std::extent_v<decltype(slots)>;
        constexpr std::size_t window = 4;
        const std::size_t start = static_cast<std::size_t>(hash) % count;
        ClassAttribute* free_slot = nullptr;
        for (std::size_t i = 0; i < window; ++i) {
            ClassAttribute& slot = slots[(start + i) % count];
            if (slot.name.get() == name) return slot;
            if (!free_slot && !slot.name) free_slot = &slot;
        }
        return free_slot ? *free_slot : slots[start];
    }
};

/// Whether `getattr(cls, name)` is the metatype's plain `type` read, which `class_attribute` follows.
inline bool reads_as_type(PyObject* cls, PyObject* name) noexcept {
    return Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro && PyUnicode_CheckExact(name);
}

/// What the MRO of `cls` holds under `name` (borrowed), remembered in `slot`; null where the read
/// is not that plain: the metatype has something of that name, or the class nothing.
inline PyObject* class_lookup(ClassAttribute& slot, PyObject* cls_object, PyObject* name) noexcept {
    auto* cls = reinterpret_cast<PyTypeObject*>(cls_object);
    PyTypeObject* meta = Py_TYPE(cls);
    // A type whose version is no longer valid has the tag 0, and only valid (non-zero) tags are kept.
    if (slot.name.get() == name && slot.class_version == cls->tp_version_tag &&
        slot.meta_version == meta->tp_version_tag) [[likely]] {
        return slot.attribute;
    }
    PyObject* attribute = nullptr;
    if (_PyType_Lookup(meta, name) || !(attribute = _PyType_Lookup(cls, name))) return nullptr;
    // The lookups may have given the types their version tags.
    if (PyType_HasFeature(cls, Py_TPFLAGS_VALID_VERSION_TAG) && PyType_HasFeature(meta, Py_TPFLAGS_VALID_VERSION_TAG)) {
        slot.name = Ref::borrow(name);
        slot.class_version = cls->tp_version_tag;
        slot.meta_version = meta->tp_version_tag;
        slot.attribute = attribute;
    }
    return attribute;
}

/// `getattr(cls, name)`, for `reads_as_type(cls, name)`: the steps of `type`'s read, with the
/// lookups in the metatype and the class remembered in `slot`.
inline PyObject* class_attribute(ClassAttribute& slot, PyObject* cls, PyObject* name) noexcept {
    PyObject* attribute = class_lookup(slot, cls, name);
    if (!attribute) return PyType_Type.tp_getattro(cls, name);
    descrgetfunc local_get = Py_TYPE(attribute)->tp_descr_get;
    if (!local_get) return Py_NewRef(attribute);
    Ref held = Ref::borrow(attribute);
    return local_get(held.get(), nullptr, cls);
}

/// The same, remembered in `name`'s slot of `table`.
inline PyObject* class_attribute(ClassAttributeTable& table, PyObject* cls, PyObject* name) noexcept {
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    if (hash == -1 && (hash = PyObject_Hash(name)) == -1) return nullptr;
    return class_attribute(table.slot_for(hash, name), cls, name);
}

/// What the singleton module leaves in the interpreter's dict under `forwarding_key`, so that the
/// catalogue can tell a genuine wrapper (whose reads of other than its own names are its class's)
/// and read through it at the class's cost.
struct SingletonForwarding {
    getattrofunc wrapper_getattro;  // the wrappers' attribute read
    Py_ssize_t class_offset;        // where a wrapper holds its class: null once the wrapper is cleared
};
inline constexpr const char* forwarding_key = "syslog_ng_mod_orvik.singleton_forwarding";

}  // namespace orvik
