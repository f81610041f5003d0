// `re.compile(expression)` as the regular-expression step calls it.
//
// The call goes through the module-level name `re` each time. When that is the genuine re module,
// untouched since it was examined, a str or bytes expression is first looked up in re's own cache
// exactly as re.compile's first statement does, and a hit is returned: that lookup is re.compile's
// whole work on a hit, and its interpreted frames cost more than the rest of an event's processing.
// Anything else, a miss included, calls re.compile itself.
#include "events_ops.hpp"

namespace orvik::events {
namespace {

std::uint64_t version_of(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

/// A function of re's own source file, by name, defined in re's namespace.
PyObject* re_function(PyObject* re_namespace, const char* name) noexcept {
    PyObject* function = PyDict_GetItemString(re_namespace, name);
    PyObject* file = PyDict_GetItemString(re_namespace, "__file__");
    if (!function || !file || !PyFunction_Check(function) || PyFunction_GET_GLOBALS(function) != re_namespace) {
        return nullptr;
    }
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    if (PyUnicode_CompareWithASCIIString(code->co_name, name) != 0 ||
        PyObject_RichCompareBool(code->co_filename, file, Py_EQ) != 1) {
        return nullptr;
    }
    return function;
}

/// Remembers `re` when it is the re module with its own compile(pattern, flags=0), _compile and _cache.
bool examine(PyObject* re, PyObject* re_namespace, RegexCache& cache) noexcept {
    Ref name = Ref::steal(PyModule_GetNameObject(re));
    bool is_re = name && PyUnicode_CompareWithASCIIString(name.get(), "re") == 0;
    PyObject* compile = is_re ? re_function(re_namespace, "compile") : nullptr;
    PyObject* inner = compile ? re_function(re_namespace, "_compile") : nullptr;
    PyObject* compiled = inner ? PyDict_GetItemString(re_namespace, "_cache") : nullptr;
    PyObject* defaults = compile ? PyFunction_GET_DEFAULTS(compile) : nullptr;
    if (!compiled || !PyDict_CheckExact(compiled) || !defaults || PyTuple_GET_SIZE(defaults) != 1) return false;
    PyObject* flags = PyTuple_GET_ITEM(defaults, 0);
    if (!PyLong_CheckExact(flags) || PyLong_AsLong(flags) != 0) return false;
    cache.module = Ref::borrow(re);
    cache.compile = Ref::borrow(compile);
    cache.compile_code = Ref::borrow(PyFunction_GET_CODE(compile));
    cache.compile_defaults = Ref::borrow(defaults);
    cache.inner = Ref::borrow(inner);
    cache.inner_code = Ref::borrow(PyFunction_GET_CODE(inner));
    cache.compiled = Ref::borrow(compiled);
    return true;
}

/// True when `re` may be answered from its cache.
bool genuine_re(const Function* f, PyObject* re) noexcept {
    RegexCache& cache = f->names->regex_cache;
    PyObject* builtins = f->builtins.get();
    if (!PyModule_CheckExact(re) || !PyDict_CheckExact(builtins)) return false;
    PyObject* re_namespace = PyModule_GetDict(re);
    if (!PyDict_CheckExact(re_namespace)) return false;
    if (re == cache.module.get() && version_of(re_namespace) == cache.namespace_version &&
        version_of(builtins) == cache.builtins_version &&
        PyFunction_GET_CODE(cache.compile.get()) == cache.compile_code.get() &&
        PyFunction_GET_DEFAULTS(cache.compile.get()) == cache.compile_defaults.get() &&
        PyFunction_GET_CODE(cache.inner.get()) == cache.inner_code.get()) {
        return true;
    }
    cache = RegexCache();
    if (!examine(re, re_namespace, cache)) {
        PyErr_Clear();
        return false;
    }
    cache.namespace_version = version_of(re_namespace);
    cache.builtins_version = version_of(builtins);
    return true;
}

}  // namespace

Ref compile_expression(const Function* f, PyObject* expression) noexcept {
    const Names& n = *f->names;
    Ref re = ops::load_global(f, n.global_re.get(), n.re_cache);
    if (!re) return {};
    if ((PyUnicode_CheckExact(expression) || PyBytes_CheckExact(expression)) && genuine_re(f, re.get())) {
        RegexCache& cache = n.regex_cache;
        // While re's cache is unchanged, what it answered for an expression is what it would answer.
        std::uint64_t compiled_version = version_of(cache.compiled.get());
        if (!cache.answers || cache.compiled_version != compiled_version) {
            cache.answers = Ref::steal(PyDict_New());
            if (!cache.answers) return {};
            cache.compiled_version = compiled_version;
        }
        // str expressions only: a str and a bytes key of equal hash would be compared.
        bool remembered = PyUnicode_CheckExact(expression);
        PyObject* answer = remembered ? ops::dict_find(cache.answers.get(), expression) : nullptr;
        if (answer) return Ref::borrow(answer);
        if (PyErr_Occurred()) return {};
        // The key re.compile builds: (type(pattern), pattern, flags).
        Ref key = Ref::steal(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(expression)), expression,
                                          n.number_zero.get()));
        if (!key) return {};
        PyObject* pattern = PyDict_GetItemWithError(cache.compiled.get(), key.get());
        if (pattern) {
            Ref held = Ref::borrow(pattern);
            if (remembered && PyDict_SetItem(cache.answers.get(), expression, pattern) < 0) return {};
            return held;
        }
        if (PyErr_Occurred()) return {};
    }
    return ops::call_method(n.meth_compile.get(), re.get(), expression);
}

}  // namespace orvik::events
