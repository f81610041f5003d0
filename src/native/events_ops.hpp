// The interpreter's operations as the catalogue's steps use them. Exact dicts, lists and strs take
// direct paths (they cannot override anything, so nothing can tell); every other object is asked
// through its own methods, exactly as Python code would ask it.
#pragma once

#include "dict_probe.hpp"
#include "events.hpp"

namespace orvik::events::ops {

/// `obj.name(args...)` with the interpreter's method-call protocol.
template <typename... Args>
inline Ref call_method(PyObject* name, PyObject* obj, Args... args) noexcept {
    PyObject* stack[] = {nullptr, obj, args...};
    constexpr size_t nargs = 1 + sizeof...(Args);
    return Ref::steal(PyObject_VectorcallMethod(name, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `obj.name(arg)`. Where the type's attribute is a builtin method taking one argument and no
/// instance dict can shadow it, the method's C function is called directly: that is all the
/// method call would do.
inline Ref call_method(PyObject* name, PyObject* obj, PyObject* arg, MethodCache& cache) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (cache.type != type || cache.type_version != type->tp_version_tag ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        cache = MethodCache();
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset != 0) return call_method(name, obj, arg);
        PyObject* method = _PyType_Lookup(type, name);
        auto* descr = reinterpret_cast<PyMethodDescrObject*>(method);
        if (!method || Py_TYPE(method) != &PyMethodDescr_Type || descr->d_method->ml_flags != METH_O ||
            !PyType_IsSubtype(type, PyDescr_TYPE(descr)) || !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
            return call_method(name, obj, arg);
        }
        cache = {type, type->tp_version_tag, method};
    }
    PyCFunction function = reinterpret_cast<PyMethodDescrObject*>(cache.method)->d_method->ml_meth;
    return Ref::steal(function(obj, arg));
}

/// `callable(arg)`.
inline Ref call(PyObject* callable, PyObject* arg) noexcept {
    PyObject* stack[] = {nullptr, arg};
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref getattr(PyObject* obj, PyObject* name) noexcept { return Ref::steal(PyObject_GetAttr(obj, name)); }

/// `dict_probe::find` for any key: a key that is not an exact str (its hash and equality may run
/// code) is left to the dict.
[[gnu::always_inline]] inline dict_probe::Answer probe(PyObject* dict, PyObject* key, PyObject** value) noexcept {
    return PyUnicode_CheckExact(key) ? dict_probe::find(dict, key, value) : dict_probe::Answer::ask_dict;
}

/// The borrowed value under `key` in an exact dict, or null: absent, or an error set.
[[gnu::always_inline]] inline PyObject* dict_find(PyObject* dict, PyObject* key) noexcept {
    PyObject* value;
    switch (probe(dict, key, &value)) {
        case dict_probe::Answer::found: return value;
        case dict_probe::Answer::absent: return nullptr;
        case dict_probe::Answer::ask_dict: break;
    }
    return PyDict_GetItemWithError(dict, key);
}

/// `self.name` on an instance. The per-message lookups read through `self` for every log message, so
/// for a plain class (generic attribute access, no data descriptor of that name, the instance's own
/// dict) the answer is remembered until the class or the instance's dict changes; anything else
/// goes the generic way.
[[gnu::always_inline]] inline Ref instance_attr(PyObject* self, PyObject* name, AttrCache& cache) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // An invalidated type version reads 0, which is never kept.
    if (cache.type == type && cache.type_version == type->tp_version_tag) {
        // The same class, unchanged: its instances keep their dicts at the same place.
        PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + cache.dict_offset);
        if (dict == cache.dict && reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == cache.dict_version) {
            return Ref::borrow(cache.value);
        }
    }
    if (type->tp_getattro != PyObject_GenericGetAttr) return getattr(self, name);
    PyObject** dict = _PyObject_GetDictPtr(self);
    if (dict == nullptr || *dict == nullptr || !PyDict_CheckExact(*dict)) return getattr(self, name);
    PyObject* descr = _PyType_Lookup(type, name);
    if (descr && Py_TYPE(descr)->tp_descr_set) return getattr(self, name);
    PyObject* value = dict_find(*dict, name);
    if (!value) {
        if (PyErr_Occurred()) return {};
        if (!descr || Py_TYPE(descr)->tp_descr_get) return getattr(self, name);
        value = descr;
    }
    // Remembered only where the dict's place is fixed for the class (not after a variable part).
    bool fixed_place = PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset > 0;
    if (fixed_place && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        cache = {type, type->tp_version_tag, reinterpret_cast<char*>(dict) - reinterpret_cast<char*>(self), *dict,
                 reinterpret_cast<PyDictObject*>(*dict)->ma_version_tag, value};
    }
    return Ref::borrow(value);
}

inline Ref getitem(PyObject* obj, PyObject* key) noexcept {
    PyObject* value;
    if (PyDict_CheckExact(obj) && probe(obj, key, &value) == dict_probe::Answer::found) return Ref::borrow(value);
    return Ref::steal(PyObject_GetItem(obj, key));  // also the KeyError of a missing key
}

/// `key in list` for an exact list and an exact str key, element by element as the list's own test
/// goes; an exact str element is compared without a call (its equality runs no code).
inline int list_contains_str(PyObject* list, PyObject* key) noexcept {
    for (Py_ssize_t i = 0; i < Py_SIZE(list); ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (item == key) return 1;
        if (PyUnicode_CheckExact(item)) {
            if (PyUnicode_GET_LENGTH(item) == PyUnicode_GET_LENGTH(key) && _PyUnicode_EQ(item, key)) return 1;
            continue;
        }
        Ref held = Ref::borrow(item);
        int equal = PyObject_RichCompareBool(held.get(), key, Py_EQ);
        if (equal != 0) return equal;
    }
    return 0;
}

/// `key in container`: 1, 0, or -1 with an error set.
inline int contains(PyObject* container, PyObject* key) noexcept {
    PyObject* value;
    if (PyDict_CheckExact(container)) {
        dict_probe::Answer answer = probe(container, key, &value);
        if (answer != dict_probe::Answer::ask_dict) return answer == dict_probe::Answer::found;
    }
    if (PyList_CheckExact(container) && PyUnicode_CheckExact(key)) return list_contains_str(container, key);
    return PySequence_Contains(container, key);
}

inline int setitem(PyObject* obj, PyObject* key, PyObject* value) noexcept {
    return PyDict_CheckExact(obj) ? PyDict_SetItem(obj, key, value) : PyObject_SetItem(obj, key, value);
}

/// `mapping.get(key)`.
inline Ref get(const Names& n, PyObject* mapping, PyObject* key) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = dict_find(mapping, key);
        if (value == nullptr && PyErr_Occurred()) return {};
        return Ref::borrow(value ? value : Py_None);
    }
    return call_method(n.meth_get.get(), mapping, key);
}

/// The borrowed value under `key` in an exact dict, or null (an error set, or none). The
/// per-message lookups ask the same exact str of the same unchanged dict over and over, so the
/// last answer is kept and given again without a second lookup.
inline PyObject* cached_lookup(PyObject* dict, PyObject* key, LookupCache& cache) noexcept {
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    if (cache.key.get() == key && cache.dict == dict && cache.dict_version == d->ma_version_tag) return cache.value;
    PyObject* value = dict_find(dict, key);
    if (PyUnicode_CheckExact(key) && (value || !PyErr_Occurred())) {
        cache.key = Ref::borrow(key);
        cache.dict = dict;
        cache.dict_version = d->ma_version_tag;
        cache.value = value;
    }
    return value;
}

/// `mapping.get(key, default)`; `make_default` runs only where the default can be seen.
template <typename MakeDefault>
inline Ref get(const Names& n, PyObject* mapping, PyObject* key, MakeDefault make_default) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = dict_find(mapping, key);
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
        return make_default();
    }
    Ref fallback = make_default();
    if (!fallback) return {};
    return call_method(n.meth_get.get(), mapping, key, fallback.get());
}

/// `mapping.get(key, {})` for a caller that only walks the result or tests its truth: from an exact
/// dict without the key, the fresh empty dict would be walked (or found false) and dropped, so
/// none is made and null comes back with no error set.
inline Ref get_or_new_dict(const Names& n, PyObject* mapping, PyObject* key) noexcept {
    if (PyDict_CheckExact(mapping)) return Ref::borrow(dict_find(mapping, key));
    return get(n, mapping, key, [] { return Ref::steal(PyDict_New()); });
}

/// `mapping.setdefault(key, default)`; `make_default` runs only where the default can be seen.
template <typename MakeDefault>
inline Ref setdefault(const Names& n, PyObject* mapping, PyObject* key, MakeDefault make_default) noexcept {
    PyObject* value;
    if (PyDict_CheckExact(mapping) && probe(mapping, key, &value) == dict_probe::Answer::found) {
        return Ref::borrow(value);
    }
    Ref fallback = make_default();
    if (!fallback) return {};
    if (PyDict_CheckExact(mapping)) return Ref::borrow(PyDict_SetDefault(mapping, key, fallback.get()));
    return call_method(n.meth_setdefault.get(), mapping, key, fallback.get());
}

/// `sequence.append(item)`, result discarded.
inline int append(const Names& n, PyObject* sequence, PyObject* item) noexcept {
    if (PyList_CheckExact(sequence)) return PyList_Append(sequence, item);
    return call_method(n.meth_append.get(), sequence, item) ? 0 : -1;
}

/// The truth value of `obj`: 1, 0, or -1 with an error set. Exact strs, lists and dicts answer by
/// their length, as their types' length slots would.
inline int is_true(PyObject* obj) noexcept {
    if (PyUnicode_CheckExact(obj)) return PyUnicode_GET_LENGTH(obj) != 0;
    if (PyList_CheckExact(obj)) return PyList_GET_SIZE(obj) != 0;
    if (PyDict_CheckExact(obj)) return PyDict_GET_SIZE(obj) != 0;
    return PyObject_IsTrue(obj);
}

/// `left != right` as a truth value: 1, 0, or -1 with an error set.
inline int not_equal(PyObject* left, PyObject* right) noexcept {
    if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
        return left != right && PyUnicode_Compare(left, right) != 0;
    }
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_NE));
    return result ? is_true(result.get()) : -1;
}

/// Objects of exact builtin types, whose `__class__` is their type: isinstance of them is the subtype test.
inline bool is_plain_builtin(PyObject* obj) noexcept {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj) ||
           PyBytes_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) || obj == Py_None;
}

/// `isinstance(obj, cls)` for a builtin class whose subclasses `fast_check` (the subtype test) covers.
inline int is_instance(PyObject* obj, int fast_check, PyTypeObject* cls) noexcept {
    if (fast_check) return 1;
    if (is_plain_builtin(obj)) return 0;
    return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(cls));
}

/// The list form of a value: a list (or subclass) itself, anything else wrapped in a new list.
inline Ref list_form(PyObject* value) noexcept {
    int is_list = is_instance(value, PyList_Check(value), &PyList_Type);
    if (is_list < 0) return {};
    if (is_list) return Ref::borrow(value);
    Ref wrapped = Ref::steal(PyList_New(1));
    if (wrapped) PyList_SET_ITEM(wrapped.get(), 0, Py_NewRef(value));
    return wrapped;
}

/// `for item in iterable: visit(item)`; stops at the first visit that returns -1.
template <typename Visit>
inline int for_each(PyObject* iterable, Visit visit) noexcept {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        // Index by index with the length read afresh, as the list iterator does: a visit may change the list.
        bool is_list = PyList_CheckExact(iterable);
        for (Py_ssize_t i = 0; i < Py_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(is_list ? PyList_GET_ITEM(iterable, i) : PyTuple_GET_ITEM(iterable, i));
            if (visit(item.get()) < 0) return -1;
        }
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (visit(item.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

/// `first, second = item`, with the interpreter's unpacking errors.
int unpack_pair(PyObject* item, Ref& first, Ref& second) noexcept;

/// `for key, value in mapping.items(): visit(key, value)`.
template <typename Visit>
inline int for_each_item(const Names& n, PyObject* mapping, Visit visit) noexcept {
    if (PyDict_CheckExact(mapping)) {
        // The dict's items iterator, inlined: the same order, and the same errors when a visit
        // resizes the dict or swaps its keys.
        const Py_ssize_t used = PyDict_GET_SIZE(mapping);
        Py_ssize_t remaining = used;
        Py_ssize_t position = 0;
        PyObject *key, *value;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != used) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!dict_probe::next(mapping, &position, &key, &value)) return 0;
            if (remaining-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                return -1;
            }
            Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
            if (visit(held_key.get(), held_value.get()) < 0) return -1;
        }
    }
    Ref items = call_method(n.meth_items.get(), mapping);
    if (!items) return -1;
    return for_each(items.get(), [&](PyObject* item) noexcept {
        Ref key, value;
        if (unpack_pair(item, key, value) < 0) return -1;
        return visit(key.get(), value.get());
    });
}

/// NameError as the interpreter raises it, with the name attached for its suggestions.
[[gnu::cold]] void name_error(PyObject* name) noexcept;

/// A global name as a function body reads it: the module's namespace, then the builtins.
Ref load_global_uncached(const Function* f, PyObject* name, GlobalCache& cache) noexcept;

/// The remembered value of a global read (borrowed), while it is still what the read would give;
/// otherwise null, with no error set.
inline PyObject* remembered_global(const Function* f, const GlobalCache& cache) noexcept {
    // A value is remembered only from exact dicts, and a function's namespaces never change.
    if (cache.value &&
        reinterpret_cast<PyDictObject*>(f->globals.get())->ma_version_tag == cache.globals_version &&
        reinterpret_cast<PyDictObject*>(f->builtins.get())->ma_version_tag == cache.builtins_version) {
        return cache.value;
    }
    return nullptr;
}

inline Ref load_global(const Function* f, PyObject* name, GlobalCache& cache) noexcept {
    if (PyObject* value = remembered_global(f, cache)) return Ref::borrow(value);
    return load_global_uncached(f, name, cache);
}

/// `ModOrvikEvents`, read at the moment of the call.
inline Ref events_holder(const Function* f) noexcept {
    return load_global(f, f->names->global_events.get(), f->names->events_cache);
}

/// Asks the interpreter's dict whether the singleton module has said how its wrappers forward reads.
const SingletonForwarding* find_singleton_forwarding(const Names& n) noexcept;

/// How the singleton module's wrappers forward attribute reads, once that module is loaded.
inline const SingletonForwarding* singleton_forwarding(const Names& n) noexcept {
    return n.forwarding ? n.forwarding : find_singleton_forwarding(n);
}

/// The class that `getattr(holder, member)` reads from: the holder itself if it is a class, the
/// wrapped class if it is a genuine singleton wrapper (whose own names are never a member's);
/// otherwise null.
inline PyObject* member_class(const Names& n, PyObject* holder) noexcept {
    getattrofunc get = Py_TYPE(holder)->tp_getattro;
    if (get == PyType_Type.tp_getattro) return holder;
    const SingletonForwarding* forwarding = singleton_forwarding(n);
    if (!forwarding || get != forwarding->wrapper_getattro) return nullptr;
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(holder) + forwarding->class_offset);
}

/// `ModOrvikEvents.<member>` the whole way, every object held while code may run.
Ref class_member_generic(const Function* f, Member member) noexcept;

/// `ModOrvikEvents.<member>`. The common case (the holder remembered, its class read as `type`
/// reads, the member a static method or a plain value) takes no reference it need not: none of it
/// runs code.
[[gnu::always_inline]] inline Ref class_member(const Function* f, Member member) noexcept {
    const Names& n = *f->names;
    PyObject* holder = remembered_global(f, n.events_cache);
    PyObject* cls = holder ? member_class(n, holder) : nullptr;
    if (cls && Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro) [[likely]] {
        ClassAttribute& slot = n.member_slots[static_cast<std::size_t>(member)];
        if (PyObject* attribute = class_lookup(slot, cls, member_name(n, member))) [[likely]] {
            if (Py_TYPE(attribute) == &PyStaticMethod_Type) {
                return Ref::steal(PyStaticMethod_Type.tp_descr_get(attribute, nullptr, cls));
            }
            if (!Py_TYPE(attribute)->tp_descr_get) return Ref::borrow(attribute);
        }
    }
    return class_member_generic(f, member);
}

/// `callable(arg)`, result discarded. One of this module's own one-parameter functions runs its body
/// directly: its vectorcall would do nothing more.
inline int call_discarding(const Function* f, PyObject* callable, PyObject* arg) noexcept {
    if (Py_TYPE(callable) == Py_TYPE(f)) {
        auto* own = reinterpret_cast<Function*>(callable);
        if (own->def->nparams == 1) return Ref::steal(own->def->body(own, &arg)) ? 0 : -1;
    }
    return call(callable, arg) ? 0 : -1;
}

/// `ModOrvikEvents.<step>(arg)`, result discarded.
[[gnu::always_inline]] inline int call_step(const Function* f, Member step, PyObject* arg) noexcept {
    Ref callable = class_member(f, step);
    return callable ? call_discarding(f, callable.get(), arg) : -1;
}

/// `self.<name>(arg)`, result discarded, for a name the class holds as a static method: what the
/// instance's read gives then is the static method's function, unless the instance's dict has the
/// name. Anything else goes the generic way.
inline int call_static_on_instance(const Function* f, PyObject* self, PyObject* name, ClassAttribute& slot,
                                   UnshadowedDict& unshadowed, PyObject* arg) noexcept {
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    PyObject* attribute = Py_TYPE(self)->tp_getattro == PyObject_GenericGetAttr && reads_as_type(type, name)
                              ? class_lookup(slot, type, name)
                              : nullptr;
    PyObject** dict = attribute && Py_TYPE(attribute) == &PyStaticMethod_Type ? _PyObject_GetDictPtr(self) : nullptr;
    if (!dict) return call_method(name, self, arg) ? 0 : -1;
    if (*dict && !unshadowed.holds(*dict)) {
        PyObject* shadow;
        if (!PyDict_CheckExact(*dict) || dict_probe::find(*dict, name, &shadow) != dict_probe::Answer::absent) {
            return call_method(name, self, arg) ? 0 : -1;
        }
        unshadowed.remember(*dict);
    }
    Ref held = Ref::borrow(attribute);
    Ref callable = Ref::steal(Py_TYPE(attribute)->tp_descr_get(held.get(), self, type));
    return callable ? call_discarding(f, callable.get(), arg) : -1;
}

inline PyObject* none() noexcept { Py_RETURN_NONE; }

}  // namespace orvik::events::ops
