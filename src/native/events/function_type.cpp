// The catalogue's own function type. Its objects stand in the class namespace like Python functions:
// they bind through an instance, carry __name__, __qualname__, __module__, __annotations__ and a
// signature, and check their arguments with the interpreter's own messages for a Python function of
// the same signature.
#include "events/events.hpp"

#include <structmember.h>

#include <cstddef>

namespace orvik::events {
namespace {

// ---------------------------------------------------------------------------------------------
// Argument errors, worded as the interpreter words them for a Python function (kept out of line:
// the hot path only compares counts).

[[gnu::cold]] void too_many_positional(const Function* f, Py_ssize_t given) noexcept {
    // The limit counts self. Calling syslog_facility(self, key) as a method with two arguments
    // gives n = 2 and given = 3, so the text reads "takes 2 positional arguments but 3 were
    // given".
    Py_ssize_t n = f->def->nparams();
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname.get(), n,
                 n == 1 ? "" : "s", given, given == 1 ? "was" : "were");
}

// Runs after binding has found at least one empty slot. It collects the repr of each unbound
// parameter name, so the names appear quoted in the message. If building the list fails, that
// error stays set in place of the TypeError, and the caller returns null either way.
[[gnu::cold]] void missing_positional(const Function* f, PyObject* const* bound) noexcept {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return;
    for (Py_ssize_t i = 0; i < f->def->nparams(); ++i) {
        if (bound[i]) continue;
        Ref repr = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->param_names.get(), i)));
        if (!repr || PyList_Append(missing.get(), repr.get()) < 0) return;
    }
    Py_ssize_t count = PyList_GET_SIZE(missing.get());
    // The method table gives a function at most two parameters, so count is 1 or 2 here and one
    // "and" is enough. With both slots empty the result is "'self' and 'key'". A method with three
    // parameters would need a comma form as well.
    Ref names = count == 1 ? Ref::borrow(PyList_GET_ITEM(missing.get(), 0))
                           : Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(missing.get(), 0),
                                                             PyList_GET_ITEM(missing.get(), 1)));
    if (!names) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname.get(), count,
                 count == 1 ? "" : "s", names.get());
}

/// 1 when `keyword` names a positional-only parameter (the error is then set), 0 when not, -1 on error.
[[gnu::cold]] int positional_only_passed_as_keyword(const Function* f, PyObject* kwnames) noexcept {
    // Conflicts are gathered over the whole keyword tuple, not just the keyword that failed to
    // match, so one message lists them all. The outer loop runs over the parameters, so names come
    // out in declaration order whatever the order in the call.
    Ref conflicts = Ref::steal(PyList_New(0));
    if (!conflicts) return -1;
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t p = 0; p < f->def->nparams(); ++p) {
        PyObject* param = PyTuple_GET_ITEM(f->param_names.get(), p);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            // Interned names are usually the same object, so the identity test avoids a comparison
            // that could run Python code or fail.
            int same = keyword == param ? 1 : PyObject_RichCompareBool(param, keyword, Py_EQ);
            if (same < 0) return -1;
            if (same && PyList_Append(conflicts.get(), keyword) < 0) return -1;
        }
    }
    if (PyList_GET_SIZE(conflicts.get()) == 0) return 0;
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    if (!separator) return -1;
    Ref joined = Ref::steal(PyUnicode_Join(separator.get(), conflicts.get()));
    if (!joined) return -1;
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 f->qualname.get(), joined.get());
    return 1;
}

/// Binds positional and keyword arguments to the parameters, in the interpreter's order of checks:
/// keywords first, then too many positional arguments, then missing ones.
[[gnu::cold, gnu::noinline]] PyObject* call_with_binding(Function* f, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
    const MethodDef& def = *f->def;
    // Holds borrowed references, since the caller keeps the arguments alive for the call. The size
    // matches the longest parameter list in the method table, so a method with more parameters
    // needs a larger array here.
    PyObject* bound[2] = {nullptr, nullptr};
    // Surplus positional arguments are left out here and reported only after the keywords are
    // checked. nargs keeps its full value, because the keyword values are located from it.
    for (Py_ssize_t i = 0; i < nargs && i < def.nparams(); ++i) bound[i] = args[i];

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // For a positional-only function the search starts past the last parameter, so both loops
    // below are empty and every keyword ends in the found < 0 branch.
    Py_ssize_t first_keyword_param = def.by_keyword ? 0 : def.nparams();
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname.get());
            return nullptr;
        }
        Py_ssize_t found = -1;
        // The first pass compares pointers only, which settles the usual case of interned names.
        // The second pass compares by value, for keywords built at run time and passed through a
        // ** mapping.
        for (Py_ssize_t j = first_keyword_param; j < def.nparams() && found < 0; ++j) {
            if (PyTuple_GET_ITEM(f->param_names.get(), j) == keyword) found = j;
        }
        for (Py_ssize_t j = first_keyword_param; j < def.nparams() && found < 0; ++j) {
            int same = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(f->param_names.get(), j), Py_EQ);
            if (same < 0) return nullptr;
            if (same) found = j;
        }
        if (found < 0) {
            // Both nonzero results leave an exception set: 1 for the positional-only message, -1
            // for a failure on the way. Only 0, meaning that no keyword matches a parameter name,
            // goes on to the unexpected-keyword error.
            if (!def.by_keyword && positional_only_passed_as_keyword(f, kwnames) != 0) return nullptr;
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname.get(), keyword);
            return nullptr;
        }
        // The slot may have been filled by position or by an earlier keyword. With args {self,
        // "a"} and key="b", bound[1] already holds "a", so the call is refused instead of
        // overwriting it.
        if (bound[found]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname.get(), keyword);
            return nullptr;
        }
        // Vectorcall places keyword values directly after the positional ones, in kwnames order.
        // For one positional argument and key=..., nargs is 1 and k is 0, so args[1] goes into
        // bound[1].
        bound[found] = args[nargs + k];
    }
    if (nargs > def.nparams()) {
        too_many_positional(f, nargs);
        return nullptr;
    }
    // Parameters have no defaults, so an empty slot is an error. From here on the body can rely on
    // every entry up to nparams() being non-null.
    for (Py_ssize_t i = 0; i < def.nparams(); ++i) {
        if (!bound[i]) {
            missing_positional(f, bound);
            return nullptr;
        }
    }
    return def.body(f, bound);
}

PyObject* Function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    auto* f = reinterpret_cast<Function*>(callable);
    // nargsf can carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit; the macro strips
    // it, and comparing the raw value would miss the fast path.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // With no keywords and an exact count, the caller's array already has the layout of bound, so
    // it goes to the body without a copy. An empty kwnames tuple takes the slower path and gives
    // the same result.
    if (kwnames == nullptr && nargs == f->def->nparams()) return f->def->body(f, args);
    return call_with_binding(f, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

int Function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* f = reinterpret_cast<Function*>(self);
    // An instance of a heap type owns a reference to its type, so the collector must be told of it
    // along with the fields.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->home.get());
    Py_VISIT(f->globals.get());
    Py_VISIT(f->builtins.get());
    Py_VISIT(f->name.get());
    Py_VISIT(f->qualname.get());
    Py_VISIT(f->module.get());
    Py_VISIT(f->doc.get());
    Py_VISIT(f->annotations.get());
    Py_VISIT(f->param_names.get());
    Py_VISIT(f->dict.get());
    return 0;
}

/// Drops every reference that can close a cycle. The name and the qualified name become the empty
/// string, as for a Python function, so that a cleared function still reads and prints.
int Function_clear(PyObject* self) noexcept {
    // home stays in place because names points into that module's state. param_names stays too, so
    // a call that arrives after clearing can still bind its arguments and word its errors.
    auto* f = reinterpret_cast<Function*>(self);
    f->globals.reset();
    f->builtins.reset();
    f->module.reset();
    f->doc.reset();
    f->annotations.reset();
    f->dict.reset();
    if (f->names) {
        f->name = f->names->text_empty;
        f->qualname = f->names->text_empty;
    }
    return 0;
}

void Function_dealloc(PyObject* self) noexcept {
    auto* f = reinterpret_cast<Function*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first so that a collection started by the releases below cannot traverse a
    // half-emptied object.
    PyObject_GC_UnTrack(self);
    // Weak references go while the fields are still intact, since their callbacks may run Python
    // code.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    // Function_clear puts the shared empty string into name and qualname, so those two are reset
    // after it. home goes last, because names is read through the module it keeps alive. The
    // resets are explicit because tp_free releases memory without running the destructors of the
    // Ref members.
    Function_clear(self);
    f->name.reset();
    f->qualname.reset();
    f->param_names.reset();
    f->home.reset();
    type->tp_free(self);
    // This drops the instance's reference to its heap type. It must follow tp_free, which is
    // reached through the type, and uses the saved pointer because self is gone.
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------------------------
// Binding and repr

PyObject* Function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    // Access through the class passes a null obj and yields the function itself; access through an
    // instance yields a bound method that supplies it as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* Function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname.get(), self);
}

// ---------------------------------------------------------------------------------------------
// Attributes

PyObject* Function_get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<Function*>(self)->name.get());
}

int Function_set_name(PyObject* self, PyObject* value, void*) noexcept {
    // value is null for "del f.__name__", which gets the same TypeError as a non-string. The field
    // therefore stays a string, and the getter can return it without a null check.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    reinterpret_cast<Function*>(self)->name = Ref::borrow(value);
    return 0;
}

PyObject* Function_get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<Function*>(self)->qualname.get());
}

int Function_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    // The repr and the argument errors read this field, so a new value shows in both from then on.
    reinterpret_cast<Function*>(self)->qualname = Ref::borrow(value);
    return 0;
}

PyObject* Function_get_annotations(PyObject* self, void*) noexcept {
    auto* f = reinterpret_cast<Function*>(self);
    // The dict is created on first need and kept, so entries a caller adds to the returned dict
    // are seen by later reads and by __signature__.
    if (!f->annotations) {
        f->annotations = Ref::steal(PyDict_New());
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations.get());
}

int Function_set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    // Deleting the attribute and setting it to None both drop the dict; the next read then starts
    // from a new empty one.
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    reinterpret_cast<Function*>(self)->annotations = Ref::borrow(value);
    return 0;
}

/// An inspect.Signature built from the parameters and the current annotations, for inspect and help().
PyObject* Function_get_signature(PyObject* self, void*) noexcept {
    // Nothing is cached: each read builds a new signature, so changes to __annotations__ show up
    // at once.
    auto* f = reinterpret_cast<Function*>(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter_cls = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature_cls = parameter_cls ? Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature")) : Ref();
    if (!signature_cls) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(
        parameter_cls.get(), f->def->by_keyword ? "POSITIONAL_OR_KEYWORD" : "POSITIONAL_ONLY"));
    Ref annotations = Ref::steal(Function_get_annotations(self, nullptr));
    Ref parameters = annotations ? Ref::steal(PyList_New(0)) : Ref();
    if (!kind || !parameters) return nullptr;
    for (Py_ssize_t i = 0; i < f->def->nparams(); ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names.get(), i);
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kwargs) return nullptr;
        // The lookup returns a borrowed reference, or null both for an absent key and for an
        // error, hence the PyErr_Occurred test. An unannotated parameter such as self gets no
        // annotation keyword, which leaves Parameter's own "empty" marker in place.
        Ref annotation = Ref::borrow(PyDict_GetItemWithError(annotations.get(), name));
        if (!annotation && PyErr_Occurred()) return nullptr;
        if (annotation && PyDict_SetItemString(kwargs.get(), "annotation", annotation.get()) < 0) return nullptr;
        Ref args = Ref::steal(PyTuple_Pack(2, name, kind.get()));
        Ref parameter = args ? Ref::steal(PyObject_Call(parameter_cls.get(), args.get(), kwargs.get())) : Ref();
        if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) return nullptr;
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return nullptr;
    // For syslog_facility the dict holds "return" mapped to the string "int", so the signature's
    // return_annotation is that string and not the int type.
    Ref returns = Ref::borrow(PyDict_GetItemString(annotations.get(), "return"));
    if (returns && PyDict_SetItemString(kwargs.get(), "return_annotation", returns.get()) < 0) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, parameters.get()));
    return args ? PyObject_Call(signature_cls.get(), args.get(), kwargs.get()) : nullptr;
}

// __signature__ has no setter and is read-only. inspect.signature looks for this attribute, which
// is how it can describe a callable that is not a Python function.
PyGetSetDef Function_getset[] = {
    {"__name__", Function_get_name, Function_set_name, nullptr, nullptr},
    {"__qualname__", Function_get_qualname, Function_set_qualname, nullptr, nullptr},
    {"__annotations__", Function_get_annotations, Function_set_annotations, nullptr, nullptr},
    {"__signature__", Function_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Ref is a single pointer, so its members read as plain object slots.
static_assert(sizeof(Ref) == sizeof(PyObject*));

// T_OBJECT reads a null slot as None, so __doc__ and __module__ still read after Function_clear
// has emptied them. The three offset entries are not for users: type creation takes the
// vectorcall, dict and weakref list positions from them.
PyMemberDef Function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Function, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Function, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Function, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot Function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(Function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(Function_descr_get)},
    {Py_tp_getset, Function_getset},
    {Py_tp_members, Function_members},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call obj.method(x) with obj as the first argument and no
// bound method in between. DISALLOW_INSTANTIATION leaves new_function as the way to make objects,
// so vectorcall and def are filled in before use.
PyType_Spec Function_spec = {
    "syslog_ng_mod_orvik.config.mod_orvik_events.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    Function_slots,
};

}  // namespace

Ref new_function_type(PyObject* module) {
    return Ref::steal(PyType_FromModuleAndSpec(module, &Function_spec, nullptr));
}

// def is kept by address, so it must outlive the function; the rows of the static method table do.
// On failure the result is an empty Ref with the exception set.
Ref new_function(PyTypeObject* type, const MethodDef& def, PyObject* home, PyObject* globals,
                 PyObject* builtins, PyObject* qualname, PyObject* module_name, PyObject* annotations) {
    Ref param_names = Ref::steal(PyTuple_New(def.nparams()));
    if (!param_names) return {};
    for (Py_ssize_t i = 0; i < def.nparams(); ++i) {
        // Interning makes the pointer comparison in call_with_binding succeed for keywords written
        // in source code. PyTuple_SET_ITEM then takes over the new reference, so name is not
        // released here.
        PyObject* name = PyUnicode_InternFromString(def.params[i].name);
        if (!name) return {};
        PyTuple_SET_ITEM(param_names.get(), i, name);
    }
    // This is the name as written, for example "__setup"; the class namespace stores the same
    // function under its mangled name.
    Ref name = intern(def.name);
    if (!name) return {};
    // tp_alloc hands out zeroed memory, which is what an empty Ref holds; it also starts GC tracking.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return {};
    auto* f = reinterpret_cast<Function*>(self.get());
    f->vectorcall = Function_vectorcall;
    f->def = &def;
    // names is a plain pointer into the module's state, valid only while the reference taken on
    // the next line holds the module.
    f->names = names_of(home);
    f->home = Ref::borrow(home);
    f->globals = Ref::borrow(globals);
    f->builtins = Ref::borrow(builtins);
    f->name = std::move(name);
    f->qualname = Ref::borrow(qualname);
    f->module = Ref::borrow(module_name);
    f->doc = Ref::borrow(Py_None);
    f->annotations = Ref::borrow(annotations);
    f->param_names = std::move(param_names);
    return self;
}

}  // namespace orvik::events
