// Out-of-line pieces of the catalogue's interpreter operations, and its set of interned names.
#include "events/ops.hpp"

namespace orvik::events {
namespace {

/// `mapping[name]` for a namespace, with a missing name as null and no error set.
Ref lookup(PyObject* mapping, PyObject* name) noexcept {
    if (PyDict_CheckExact(mapping)) return Ref::borrow(PyDict_GetItemWithError(mapping, name));
    Ref value = Ref::steal(PyObject_GetItem(mapping, name));
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return value;
}

}  // namespace

int intern_names(PyObject* module) noexcept {
    auto* names = static_cast<Names*>(PyModule_GetState(module));
    if (!names) return -1;
#define ORVIK_NAME_INIT(field, text) \
    if (!(names->field = intern(text))) return -1;
    ORVIK_EVENTS_NAMES(ORVIK_NAME_INIT)
#undef ORVIK_NAME_INIT
    return 0;
}

const Names* names_of(PyObject* module) noexcept { return static_cast<const Names*>(PyModule_GetState(module)); }

namespace ops {

/// NameError as the interpreter raises it, with the name attached for its suggestions.
void name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12 keeps the raised exception as one normalized object (the triple API is deprecated there).
    PyObject* value = PyErr_GetRaisedException();
    if (value && PyErr_GivenExceptionMatches(value, PyExc_NameError)) {
        if (PyObject_SetAttrString(value, "name", name) < 0) PyErr_Clear();
    }
    PyErr_SetRaisedException(value);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && PyErr_GivenExceptionMatches(value, PyExc_NameError)) {
        if (PyObject_SetAttrString(value, "name", name) < 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
#endif
}

int unpack_pair(PyObject* item, Ref& first, Ref& second) noexcept {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    Ref* targets[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        *targets[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*targets[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

Ref load_global(const Function* f, PyObject* name) noexcept {
    // The collector may have cleared a function caught in a cycle; a finaliser can still call it.
    if (!f->globals || !f->builtins) {
        PyErr_SetString(PyExc_SystemError, "function called after it was cleared");
        return {};
    }
    Ref globals = f->globals, builtins = f->builtins;
    Ref value = lookup(globals.get(), name);
    if (value || PyErr_Occurred()) return value;
    value = lookup(builtins.get(), name);
    if (!value && !PyErr_Occurred()) name_error(name);
    return value;
}

}  // namespace ops
}  // namespace orvik::events
