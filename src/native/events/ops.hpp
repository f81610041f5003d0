// The interpreter's operations as the catalogue's methods use them, each doing what the same Python
// expression does. Exact dicts and lists take the documented direct calls (their types cannot be
// changed, so nothing can tell); every other object is asked through its own methods.
#pragma once

#include "events/events.hpp"

namespace orvik::events::ops {

inline PyObject* none() noexcept { Py_RETURN_NONE; }

/// `obj.name(args...)` with the interpreter's method-call protocol.
template <typename... Args>
inline Ref call_method(PyObject* name, PyObject* obj, Args... args) noexcept {
    PyObject* stack[] = {obj, args...};
    return Ref::steal(PyObject_VectorcallMethod(name, stack, 1 + sizeof...(Args), nullptr));
}

/// `callable(arg)`.
inline Ref call(PyObject* callable, PyObject* arg) noexcept {
    PyObject* stack[] = {nullptr, arg};
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

/// `obj.name` for an interned str name: the type's own read, as `getattr` calls it.
inline Ref getattr(PyObject* obj, PyObject* name) noexcept {
    getattrofunc read = Py_TYPE(obj)->tp_getattro;
    return Ref::steal(read ? read(obj, name) : PyObject_GetAttr(obj, name));
}

inline Ref getitem(PyObject* obj, PyObject* key) noexcept { return Ref::steal(PyObject_GetItem(obj, key)); }

inline int setitem(PyObject* obj, PyObject* key, PyObject* value) noexcept {
    return PyObject_SetItem(obj, key, value);
}

/// `key in container`: 1, 0, or -1 with an error set.
inline int contains(PyObject* container, PyObject* key) noexcept { return PySequence_Contains(container, key); }

/// The truth value of `obj`: 1, 0, or -1 with an error set.
inline int is_true(PyObject* obj) noexcept { return PyObject_IsTrue(obj); }

/// `left != right` as a truth value: 1, 0, or -1 with an error set.
inline int not_equal(PyObject* left, PyObject* right) noexcept {
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_NE));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

/// `isinstance(obj, cls)` for a builtin class: a subtype says yes at once; an object of an exact
/// builtin type, whose `__class__` is its type, says no; anything else is asked.
inline int is_instance(PyObject* obj, bool is_subtype, PyTypeObject* cls) noexcept {
    if (is_subtype) return 1;
    if (PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj) ||
        PyBytes_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) || obj == Py_None) {
        return 0;
    }
    return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(cls));
}

/// `mapping.get(key)`.
inline Ref get(const Names& n, PyObject* mapping, PyObject* key) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = PyDict_GetItemWithError(mapping, key);
        if (!value && PyErr_Occurred()) return {};
        return Ref::borrow(value ? value : Py_None);
    }
    return call_method(n.meth_get.get(), mapping, key);
}

/// `mapping.get(key, default)`; from an exact dict that holds the key, no default is made.
template <typename MakeDefault>
inline Ref get(const Names& n, PyObject* mapping, PyObject* key, MakeDefault make_default) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = PyDict_GetItemWithError(mapping, key);
        if (value) return Ref::borrow(value);
        return PyErr_Occurred() ? Ref() : make_default();
    }
    Ref fallback = make_default();
    return fallback ? call_method(n.meth_get.get(), mapping, key, fallback.get()) : Ref();
}

/// `mapping.setdefault(key, default)`.
inline Ref setdefault(const Names& n, PyObject* mapping, PyObject* key, Ref fallback) noexcept {
    if (!fallback) return {};
    if (PyDict_CheckExact(mapping)) return Ref::borrow(PyDict_SetDefault(mapping, key, fallback.get()));
    return call_method(n.meth_setdefault.get(), mapping, key, fallback.get());
}

/// `sequence.append(item)`, result discarded.
inline int append(const Names& n, PyObject* sequence, PyObject* item) noexcept {
    if (PyList_CheckExact(sequence)) return PyList_Append(sequence, item);
    return call_method(n.meth_append.get(), sequence, item) ? 0 : -1;
}

inline Ref new_list_of(PyObject* item) noexcept {
    Ref list = Ref::steal(PyList_New(1));
    if (list) PyList_SET_ITEM(list.get(), 0, Py_NewRef(item));
    return list;
}

/// The list form of a value: a list (or subclass) itself, anything else wrapped in a new list.
inline Ref list_form(PyObject* value) noexcept {
    int is_list = is_instance(value, PyList_Check(value), &PyList_Type);
    if (is_list < 0) return {};
    return is_list ? Ref::borrow(value) : new_list_of(value);
}

/// `for item in iterable: visit(item)`; stops at the first visit that returns -1.
template <typename Visit>
inline int for_each(PyObject* iterable, Visit visit) noexcept {
    if (PyList_CheckExact(iterable)) {
        // Index by index with the length read afresh, as the list iterator does: a visit may change the list.
        Ref list = Ref::borrow(iterable);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(list.get(), i));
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
        // What the dict's items iterator does: the same order, and the same errors when a visit
        // resizes the dict or swaps its keys.
        Ref dict = Ref::borrow(mapping);
        const Py_ssize_t used = PyDict_GET_SIZE(mapping);
        Py_ssize_t remaining = used, position = 0;
        PyObject *key, *value;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != used) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!PyDict_Next(mapping, &position, &key, &value)) return 0;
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
Ref load_global(const Function* f, PyObject* name) noexcept;

/// `ModOrvikEvents.<member>`, read at the moment of the call.
inline Ref class_member(const Function* f, PyObject* member) noexcept {
    Ref holder = load_global(f, f->names->global_events.get());
    return holder ? getattr(holder.get(), member) : Ref();
}

/// `ModOrvikEvents.<step>(arg)`, result discarded.
inline int call_step(const Function* f, PyObject* step, PyObject* arg) noexcept {
    Ref holder = load_global(f, f->names->global_events.get());
    return holder && call_method(step, holder.get(), arg) ? 0 : -1;
}

}  // namespace orvik::events::ops
