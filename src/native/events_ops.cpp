// Out-of-line pieces of the catalogue's interpreter operations, and its set of interned names.
#include "events_ops.hpp"

#include <new>

namespace orvik::events {
namespace {

// The same name has to be given when the capsule is made and when it is read; a capsule with
// another name yields null with an error set.
constexpr const char* names_capsule_name = "syslog_ng_mod_orvik.config.mod_orvik_events.names";

// Runs when the capsule dies and frees the Names with the references it holds.
void delete_names(PyObject* capsule) noexcept {
    delete static_cast<Names*>(PyCapsule_GetPointer(capsule, names_capsule_name));
}

}  // namespace

Ref new_names_capsule() {
    auto* names = new (std::nothrow) Names;
    if (!names) {
        PyErr_NoMemory();
        return {};
    }
    Ref capsule = Ref::steal(PyCapsule_New(names, names_capsule_name, delete_names));
    // Until the capsule exists nothing else owns the names, so they are deleted by hand here. From
    // then on the capsule owns them, and the early returns below free a half-filled set just by
    // dropping it.
    if (!capsule) {
        delete names;
        return {};
    }
#define ORVIK_NAME_INIT(field, text)                     \
    if (!(names->field = intern(text))) return {};
    ORVIK_EVENTS_NAMES(ORVIK_NAME_INIT)
#undef ORVIK_NAME_INIT
    if (!(names->number_zero = Ref::steal(PyLong_FromLong(0)))) return {};
    return capsule;
}

// The pointer is borrowed from the capsule and is valid only as long as the capsule lives.
const Names* names_of(PyObject* capsule) noexcept {
    return static_cast<const Names*>(PyCapsule_GetPointer(capsule, names_capsule_name));
}

namespace ops {

const SingletonForwarding* find_singleton_forwarding(const Names& n) noexcept {
    PyObject* interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* capsule = interpreter_dict ? PyDict_GetItemString(interpreter_dict, forwarding_key) : nullptr;
    // The validity test checks the capsule's name without setting an error, so a foreign object
    // under the key is treated like a missing one.
    if (capsule && PyCapsule_IsValid(capsule, forwarding_key)) {
        n.forwarding = static_cast<const SingletonForwarding*>(PyCapsule_GetPointer(capsule, forwarding_key));
    }
    // Only a hit is remembered. After a miss the field is still null, so the next call asks again
    // and can find a singleton module loaded in the meantime.
    return n.forwarding;
}

int unpack_pair(PyObject* item, Ref& first, Ref& second) noexcept {
    // Any other length takes the iterator path, which produces the matching error: a one-element
    // tuple ends in "expected 2, got 1".
    if ((PyTuple_CheckExact(item) || PyList_CheckExact(item)) && Py_SIZE(item) == 2) {
        bool is_tuple = PyTuple_CheckExact(item);
        first = Ref::borrow(is_tuple ? PyTuple_GET_ITEM(item, 0) : PyList_GET_ITEM(item, 0));
        second = Ref::borrow(is_tuple ? PyTuple_GET_ITEM(item, 1) : PyList_GET_ITEM(item, 1));
        return 0;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(item));
    if (!iterator) {
        // The message is replaced only when the type has no way to iterate at all; a TypeError
        // raised inside an object's own `__iter__` is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item)->tp_iter == nullptr && !PySequence_Check(item)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    Ref* targets[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        *targets[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*targets[i]) {
            // Null from the iterator means either exhaustion or an error; only exhaustion gets the
            // ValueError, with `i` as the number of items already received. After a failure
            // `first` may already be set.
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return -1;
        }
    }
    // A third item is requested just to prove there is none, so a longer iterator has one extra
    // item consumed.
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

void name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The pending value may not be an exception instance yet, and the attribute can only be set on
    // one. Normalizing can also end in a different exception, hence the type check that follows.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && PyErr_GivenExceptionMatches(value, PyExc_NameError)) {
        // Failing to attach the name must not hide the NameError, so that second error is dropped.
        if (PyObject_SetAttrString(value, "name", name) < 0) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

// Returns a new reference, or null. A missing name leaves no error set, while other failures do,
// so callers have to test PyErr_Occurred to tell them apart.
static PyObject* lookup(PyObject* mapping, PyObject* name) noexcept {
    if (PyDict_CheckExact(mapping)) return Py_XNewRef(PyDict_GetItemWithError(mapping, name));
    PyObject* value = PyObject_GetItem(mapping, name);
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
    return value;
}

Ref class_member_generic(const Function* f, Member member) noexcept {
    const Names& n = *f->names;
    PyObject* name = member_name(n, member);
    Ref holder = events_holder(f);
    if (!holder) return {};
    // Null here means the holder is neither a plain class nor a known wrapper, and the read falls
    // through to the holder's own attribute slot.
    PyObject* cls = member_class(n, holder.get());
    if (cls && reads_as_type(cls, name)) {
        Ref held_class = Ref::borrow(cls);  // the read may run code that drops the holder
        return Ref::steal(class_attribute(n.member_slots[static_cast<std::size_t>(member)], cls, name));
    }
    // The member names are exact str, so the holder's own slot is what getattr would call.
    getattrofunc get = Py_TYPE(holder.get())->tp_getattro;
    return get ? Ref::steal(get(holder.get(), name)) : getattr(holder.get(), name);
}

Ref load_global_uncached(const Function* f, PyObject* name, GlobalCache& cache) noexcept {
    PyObject* globals = f->globals.get();
    PyObject* builtins = f->builtins.get();
    Ref value = Ref::steal(lookup(globals, name));
    // Builtins are consulted only when the name is truly absent; an error from the first lookup is
    // passed on.
    if (!value && !PyErr_Occurred()) {
        value = Ref::steal(lookup(builtins, name));
        if (!value && !PyErr_Occurred()) name_error(name);
    }
    // The cached value is a borrowed pointer, kept valid by the version tags, which change with
    // any change to either dict. Both tags are needed even for a builtin: if `re` was found in
    // builtins and a global `re` is added later, the globals tag no longer matches and the read is
    // done again.
    if (value && PyDict_CheckExact(globals) && PyDict_CheckExact(builtins)) {
        // Valid only while both dicts hold it: a lookup of a dict subclass could run code.
        cache = {reinterpret_cast<PyDictObject*>(globals)->ma_version_tag,
                 reinterpret_cast<PyDictObject*>(builtins)->ma_version_tag, value.get()};
    }
    return value;
}

}  // namespace ops
}  // namespace orvik::events
