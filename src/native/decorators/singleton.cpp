// The `singleton` class decorator: module syslog_ng_mod_orvik.common.mod_orvik_decorators.
//
// In Python terms:
//
//     class singleton:
//         def __init__(self, cls): self.__wrapped__ = cls; self._instance = None
//         def __call__(self):                     # one instance, built on first call
//             if self._instance is None: self._instance = self.__wrapped__()
//             return self._instance
//         def __getattr__(self, name): return getattr(self.__wrapped__, name)
//         # ... __setattr__ / __delattr__ forward to the class likewise
//
//     def replace_instance(wrapper, instance): ...   # swap in a freshly built instance
//     def current_instance(wrapper): ...             # the instance or None, never builds
//
// Only the first construction is slow; it is serialised across threads without holding the
// interpreter's lock while waiting, and a re-entrant call from the constructor itself fails
// instead of deadlocking.

#include "common/pyref.hpp"

#include <structmember.h>

#include <cstddef>
#include <utility>

namespace {

using orvik::Ref;

struct ModuleState {
    PyTypeObject* singleton;  // the wrapper type made by this module object
};

extern PyModuleDef decorators_def;

ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// ============================================================================ the wrapper object

struct Singleton {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Ref cls;       // the wrapped class
    Ref instance;  // the one instance, or null before it is built
    // Held by the building thread for the length of a construction; waiters block on it
    // with the interpreter's lock released. Every other field is guarded by that lock.
    PyThread_type_lock building_lock;
    bool building;
    unsigned long builder;  // thread ident of the building thread while `building`
    // The wrapper's own attribute names, the only ones not forwarded to the class.
    Ref name_wrapped;
    Ref name_instancecheck;
    Ref name_subclasscheck;
};

Singleton* as_singleton(PyObject* self) noexcept { return reinterpret_cast<Singleton*>(self); }

// ---------------------------------------------------------------------------- cold helpers

/// The class's qualified name for messages; never fails (falls back to "singleton").
[[gnu::cold, gnu::noinline]] Ref class_name(const Singleton* s) noexcept {
    if (s->cls.get()) {
        Ref name = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(s->cls.get())));
        if (name) return name;
        PyErr_Clear();
    }
    return Ref::steal(PyUnicode_FromString("singleton"));
}

[[gnu::cold, gnu::noinline]] PyObject* error_arguments(const Singleton* s, Py_ssize_t given) noexcept {
    Ref name = class_name(s);
    if (!name) return nullptr;
    if (given == 0) {
        PyErr_Format(PyExc_TypeError, "%U() takes no keyword arguments", name.get());
    } else {
        PyErr_Format(PyExc_TypeError, "%U() takes no arguments (%zd given)", name.get(), given);
    }
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* error_reentrant(const Singleton* s) noexcept {
    Ref name = class_name(s);
    if (name) PyErr_Format(PyExc_RuntimeError, "%U() called during its own construction", name.get());
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* error_cleared() noexcept {
    PyErr_SetString(PyExc_RuntimeError, "singleton wrapper has been cleared");
    return nullptr;
}

/// Slow half of `is_own_name`: other strs and str subclasses compare by value.
[[gnu::cold, gnu::noinline]] bool is_own_name_by_value(PyObject* name) noexcept {
    for (const char* own : {"__wrapped__", "__instancecheck__", "__subclasscheck__"}) {
        if (PyUnicode_CompareWithASCIIString(name, own) == 0) return true;
    }
    return false;
}

/// Whether an attribute name belongs to the wrapper itself rather than to the class.
inline bool is_own_name(const Singleton* s, PyObject* name) noexcept {
    if (name == s->name_wrapped.get() || name == s->name_instancecheck.get() || name == s->name_subclasscheck.get()) {
        return true;
    }
    if (!PyUnicode_Check(name)) return false;
    // The own names are 11 and 17 characters long; the class's names rarely are.
    Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    return (length == 11 || length == 17) && is_own_name_by_value(name);
}

// ---------------------------------------------------------------------------- construction

/// Blocks until the current construction ends, with the interpreter's lock released.
void wait_for_builder(Singleton* s) noexcept {
    PyThread_type_lock lock = s->building_lock;
    Py_BEGIN_ALLOW_THREADS
    PyThread_acquire_lock(lock, WAIT_LOCK);
    PyThread_release_lock(lock);
    Py_END_ALLOW_THREADS
}

/// The instance, building it when there is none: the slow path of a call.
[[gnu::noinline]] PyObject* Singleton_obtain(Singleton* s) noexcept {
    // A waiter must keep the wrapper (and so its lock) alive while it sleeps.
    Ref keep = Ref::borrow(reinterpret_cast<PyObject*>(s));
    const unsigned long me = PyThread_get_thread_ident();
    while (!s->instance.get() && s->building) {
        if (s->builder == me) return error_reentrant(s);
        wait_for_builder(s);
    }
    if (s->instance.get()) return Py_NewRef(s->instance.get());
    if (!s->cls.get()) return error_cleared();

    // Nobody else holds the lock now but a waiter between its acquire and release, which
    // needs no interpreter lock to finish, so blocking here with it held cannot deadlock.
    PyThread_acquire_lock(s->building_lock, WAIT_LOCK);
    s->building = true;
    s->builder = me;
    Ref cls = s->cls;
    Ref made = Ref::steal(PyObject_CallNoArgs(cls.get()));
    // An instance swapped in meanwhile is the newer one and is kept.
    if (made && !s->instance) s->instance = made;
    s->building = false;
    PyThread_release_lock(s->building_lock);
    // A failed construction keeps nothing: its exception propagates as raised, and the
    // next call (or a waiter woken just now) builds again.
    if (!made) return nullptr;
    return Py_NewRef(s->instance.get());
}

// ============================================================================ slots

PyObject* Singleton_vectorcall(PyObject* self, PyObject* const* /*args*/, size_t nargsf,
                               PyObject* kwnames) noexcept {
    Singleton* s = as_singleton(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0 && kwnames == nullptr) [[likely]] {
        if (s->instance.get()) [[likely]] return Py_NewRef(s->instance.get());
        return Singleton_obtain(s);
    }
    if (nargs == 0 && PyTuple_GET_SIZE(kwnames) == 0) return Singleton_obtain(s);
    return error_arguments(s, nargs);
}

PyObject* Singleton_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "singleton() takes no keyword arguments");
        return nullptr;
    }
    PyObject* cls = nullptr;
    if (!PyArg_UnpackTuple(args, "singleton", 1, 1, &cls)) return nullptr;
    if (!PyType_Check(cls)) {
        PyErr_Format(PyExc_TypeError, "singleton() argument must be a class, not %.200s",
                     Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    Ref wrapped = orvik::intern("__wrapped__");
    Ref instancecheck = orvik::intern("__instancecheck__");
    Ref subclasscheck = orvik::intern("__subclasscheck__");
    if (!wrapped || !instancecheck || !subclasscheck) return nullptr;
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (!lock) {
        PyErr_NoMemory();
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        PyThread_free_lock(lock);
        return nullptr;
    }
    Singleton* s = as_singleton(self.get());
    s->vectorcall = Singleton_vectorcall;
    s->cls = Ref::borrow(cls);
    s->building_lock = lock;
    s->building = false;
    s->builder = 0;
    s->name_wrapped = std::move(wrapped);
    s->name_instancecheck = std::move(instancecheck);
    s->name_subclasscheck = std::move(subclasscheck);
    return orvik::give(std::move(self));
}

int Singleton_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Singleton* s = as_singleton(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->cls.get());
    Py_VISIT(s->instance.get());
    Py_VISIT(s->name_wrapped.get());
    Py_VISIT(s->name_instancecheck.get());
    Py_VISIT(s->name_subclasscheck.get());
    return 0;
}

int Singleton_clear(PyObject* self) noexcept {
    Singleton* s = as_singleton(self);
    s->instance.reset();
    s->cls.reset();
    return 0;
}

void Singleton_dealloc(PyObject* self) noexcept {
    Singleton* s = as_singleton(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Singleton_clear(self);
    s->name_wrapped.reset();
    s->name_instancecheck.reset();
    s->name_subclasscheck.reset();
    if (s->building_lock) PyThread_free_lock(s->building_lock);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* Singleton_getattro(PyObject* self, PyObject* name) noexcept {
    Singleton* s = as_singleton(self);
    if (is_own_name(s, name)) [[unlikely]] return PyObject_GenericGetAttr(self, name);
    // Held for the read: code it runs may clear the wrapper.
    Ref cls = s->cls;
    if (!cls) [[unlikely]] return error_cleared();
    return PyObject_GetAttr(cls.get(), name);
}

int Singleton_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    Singleton* s = as_singleton(self);
    // The generic setter refuses the wrapper's own names with the usual AttributeError.
    if (is_own_name(s, name)) return PyObject_GenericSetAttr(self, name, value);
    Ref cls = s->cls;
    if (!cls) {
        error_cleared();
        return -1;
    }
    return PyObject_SetAttr(cls.get(), name, value);  // a null value deletes
}

PyObject* Singleton_repr(PyObject* self) noexcept {
    Ref cls = as_singleton(self)->cls;
    if (!cls) return PyUnicode_FromString("<singleton (cleared)>");
    return PyUnicode_FromFormat("<singleton of %R>", cls.get());
}

// ---------------------------------------------------------------------------- methods

/// isinstance(obj, wrapper) asks the class; the interpreter looks this up on the wrapper's type.
PyObject* Singleton_instancecheck(PyObject* self, PyObject* obj) noexcept {
    Ref cls = as_singleton(self)->cls;
    if (!cls) return error_cleared();
    const int result = PyObject_IsInstance(obj, cls.get());
    if (result < 0) return nullptr;
    return PyBool_FromLong(result);
}

PyObject* Singleton_subclasscheck(PyObject* self, PyObject* sub) noexcept {
    Ref cls = as_singleton(self)->cls;
    if (!cls) return error_cleared();
    const int result = PyObject_IsSubclass(sub, cls.get());
    if (result < 0) return nullptr;
    return PyBool_FromLong(result);
}

PyMethodDef Singleton_methods[] = {
    {"__instancecheck__", Singleton_instancecheck, METH_O,
     PyDoc_STR("__instancecheck__($self, instance, /)\n--\n\nWhether instance is an instance of the wrapped class.")},
    {"__subclasscheck__", Singleton_subclasscheck, METH_O,
     PyDoc_STR("__subclasscheck__($self, subclass, /)\n--\n\nWhether subclass is a subclass of the wrapped class.")},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef Singleton_members[] = {
    {"__wrapped__", T_OBJECT_EX, offsetof(Singleton, cls), READONLY, PyDoc_STR("The wrapped class.")},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Singleton, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot Singleton_slots[] = {
    {Py_tp_doc, const_cast<char*>(PyDoc_STR(
                    "singleton(cls, /)\n--\n\n"
                    "Class decorator: calling the result with no arguments returns the one instance of cls,\n"
                    "built on the first call. Attribute access on it reaches the class."))},
    {Py_tp_new, reinterpret_cast<void*>(Singleton_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Singleton_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Singleton_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Singleton_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void*>(Singleton_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(Singleton_setattro)},
    {Py_tp_repr, reinterpret_cast<void*>(Singleton_repr)},
    {Py_tp_methods, Singleton_methods},
    {Py_tp_members, Singleton_members},
    {0, nullptr},
};

PyType_Spec Singleton_spec = {
    "syslog_ng_mod_orvik.common.mod_orvik_decorators.singleton",
    sizeof(Singleton),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE,
    Singleton_slots,
};

// ============================================================================ module functions

/// True when `obj` is a wrapper made by this module, by this load of it or any other: every load's
/// type is made for a module of the one definition, whose state names it; the type admits no
/// subclasses.
bool is_singleton(PyObject* obj) noexcept {
    PyTypeObject* type = Py_TYPE(obj);
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* module = PyType_GetModuleByDef(type, &decorators_def);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    return state_of(module)->singleton == type;
}

/// The wrapper argument of a module function, or null with TypeError set.
Singleton* wrapper_argument(const char* func, PyObject* obj) noexcept {
    if (is_singleton(obj)) return as_singleton(obj);
    PyErr_Format(PyExc_TypeError, "%s() argument 1 must be a singleton wrapper, not %.200s", func,
                 Py_TYPE(obj)->tp_name);
    return nullptr;
}

PyObject* mod_replace_instance(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "replace_instance() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    Singleton* s = wrapper_argument("replace_instance", args[0]);
    if (!s) return nullptr;
    Ref cls = s->cls;  // held while the message's repr runs code
    if (!cls) return error_cleared();
    PyObject* instance = args[1];
    // An exact type test, not isinstance(): no class-level hook can vouch for a stranger.
    if (!PyObject_TypeCheck(instance, reinterpret_cast<PyTypeObject*>(cls.get()))) {
        PyErr_Format(PyExc_TypeError, "replace_instance() argument 2 must be an instance of %R, not %.200s",
                     cls.get(), Py_TYPE(instance)->tp_name);
        return nullptr;
    }
    // The old instance goes only after the new one is in place: its finaliser may call us.
    Ref old = std::exchange(s->instance, Ref::borrow(instance));
    Py_RETURN_NONE;
}

PyObject* mod_current_instance(PyObject* /*module*/, PyObject* wrapper) noexcept {
    Singleton* s = wrapper_argument("current_instance", wrapper);
    if (!s) return nullptr;
    if (!s->instance.get()) Py_RETURN_NONE;
    return Py_NewRef(s->instance.get());
}

PyMethodDef module_methods[] = {
    {"replace_instance", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mod_replace_instance)),
     METH_FASTCALL,
     PyDoc_STR("replace_instance($module, wrapper, instance, /)\n--\n\n"
               "Make instance (an instance of the wrapped class) the one that wrapper returns.")},
    {"current_instance", mod_current_instance, METH_O,
     PyDoc_STR("current_instance($module, wrapper, /)\n--\n\n"
               "The instance that wrapper returns, or None before it is built; never builds it.")},
    {nullptr, nullptr, 0, nullptr},
};

// ============================================================================ the module

int mod_exec(PyObject* module) noexcept {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &Singleton_spec, nullptr));
    if (!type) return -1;
    state_of(module)->singleton = reinterpret_cast<PyTypeObject*>(Py_NewRef(type.get()));
    return PyModule_AddObjectRef(module, "singleton", type.get());
}

int mod_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* state = state_of(module);
    if (state) Py_VISIT(state->singleton);
    return 0;
}

int mod_clear(PyObject* module) noexcept {
    ModuleState* state = state_of(module);
    if (state) Py_CLEAR(state->singleton);
    return 0;
}

void mod_free(void* module) noexcept { mod_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(mod_exec)},
    {0, nullptr},
};

PyModuleDef decorators_def = {
    PyModuleDef_HEAD_INIT,
    "mod_orvik_decorators",
    PyDoc_STR("The singleton class decorator, with the calls that swap its instance."),
    sizeof(ModuleState),
    module_methods,
    module_slots,
    mod_traverse,
    mod_clear,
    mod_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_mod_orvik_decorators() { return PyModuleDef_Init(&decorators_def); }
