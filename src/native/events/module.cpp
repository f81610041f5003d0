// syslog_ng_mod_orvik.config.mod_orvik_events: the event catalogue.
//
// The module corresponds to a Python module that imports re, pathlib.Path, four typing names and one
// name from each of four sibling modules, defines the class ModOrvikEvents (two syslog code tables,
// two paths, two defaults, one audit convertor and fifteen methods) and binds singleton(ModOrvikEvents)
// to the module-level name ModOrvikEvents. Executing the module runs those steps in that order.
#include "events/ops.hpp"

#include <cstring>
#include <new>

namespace orvik::events {
namespace {

using A = Annotation;

// The class's methods, in the order of definition.
constexpr MethodDef method_table[] = {
    {.name = "__init__", .params = {{"self"}}, .body = init_body},
    {.name = "syslog_facility", .by_keyword = true, .params = {{"self"}, {"key", A::str_type}},
     .returns_int_text = true, .body = syslog_facility_body},
    {.name = "syslog_severity", .by_keyword = true, .params = {{"self"}, {"key", A::str_type}},
     .returns_int_text = true, .body = syslog_severity_body},
    {.name = "get_event_groups", .by_keyword = true, .params = {{"self"}, {"message_type", A::str_type}},
     .body = get_event_groups_body},
    {.name = "__setup", .params = {{"self"}}, .body = setup_body},
    {.name = "__load_settings", .params = {{"self"}}, .body = load_settings_body},
    {.name = "__process_settings", .is_static = true, .params = {{"event_settings", A::settings_type}},
     .body = process_settings_body},
    {.name = "__process_regular_expressions", .is_static = true, .params = {{"settings", A::settings_type}},
     .body = process_regular_expressions_body},
    {.name = "__process_event_settings", .is_static = true, .by_keyword = true,
     .params = {{"event_settings", A::settings_type}, {"message_type"}}, .body = process_event_settings_body},
    {.name = "__process_facility", .is_static = true, .params = {{"event_settings", A::settings_type}},
     .body = process_facility_body},
    {.name = "__process_severity", .is_static = true, .params = {{"event_settings", A::settings_type}},
     .body = process_severity_body},
    {.name = "__process_audit_settings", .is_static = true, .params = {{"event_settings", A::settings_type}},
     .body = process_audit_settings_body},
    {.name = "__process_audit_syscall", .is_static = true, .params = {{"filter_values"}},
     .body = process_audit_syscall_body},
    {.name = "__ensure_value_list", .is_static = true, .params = {{"event_settings", A::settings_type}},
     .body = ensure_value_list_body},
    {.name = "__process_audit_a2", .is_static = true, .params = {{"filter_values"}}, .body = process_audit_a2_body},
};

constexpr const char* class_name = "ModOrvikEvents";

/// The name under which the class stores a member: "__x" (not a dunder) becomes "_ModOrvikEvents__x".
/// Interned, as the names of a class body are; empty with an error set on failure.
Ref stored_name(const char* written) noexcept {
    size_t len = std::strlen(written);
    bool is_private = len > 2 && std::strncmp(written, "__", 2) == 0 && std::strcmp(written + len - 2, "__") != 0;
    if (!is_private) return intern(written);
    PyObject* name = PyUnicode_FromFormat("_%s%s", class_name, written);
    if (name) PyUnicode_InternInPlace(&name);
    return Ref::steal(name);
}

// ---------------------------------------------------------------------------------------------
// Import-time name resolution, as the interpreter does it for module-level and class-body code.

/// A name read in the class body: the namespace being built, then the module, then the builtins.
Ref load_name(PyObject* namespace_, PyObject* globals, PyObject* builtins, const char* text) {
    Ref name = intern(text);
    if (!name) return {};
    for (PyObject* scope : {namespace_, globals, builtins}) {
        if (!scope) continue;
        PyObject* value = PyDict_GetItemWithError(scope, name.get());
        if (value) return Ref::borrow(value);
        if (PyErr_Occurred()) return {};
    }
    ops::name_error(name.get());
    return {};
}

/// `import name` / `from name import ...`: the builtin __import__ called as the interpreter calls it.
Ref import_module(PyObject* globals, PyObject* builtins, const char* name, PyObject* fromlist) {
    Ref import = Ref::borrow(PyDict_GetItemString(builtins, "__import__"));
    if (!import) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    Ref level = module_name ? Ref::steal(PyLong_FromLong(0)) : Ref();
    if (!level) return {};
    PyObject* args[] = {module_name.get(), globals, globals, fromlist ? fromlist : Py_None, level.get()};
    return Ref::steal(PyObject_Vectorcall(import.get(), args, 5, nullptr));
}

/// True when the module's spec says it is still being imported (a circular import).
bool is_initializing(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    Ref flag = spec ? Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing")) : Ref();
    int result = flag ? PyObject_IsTrue(flag.get()) : 0;
    PyErr_Clear();
    return result > 0;
}

/// The `from module import name` step, with the interpreter's fallback and ImportError.
Ref import_from(PyObject* module, const char* text) {
    Ref name = intern(text);
    if (!name) return {};
    Ref value = Ref::steal(PyObject_GetAttr(module, name.get()));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    // A circular import may have set the submodule in sys.modules before the attribute.
    Ref package_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (package_name && PyUnicode_Check(package_name.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package_name.get(), name.get()));
        if (!full_name) return {};
        value = Ref::steal(PyImport_GetModule(full_name.get()));
        if (value || PyErr_Occurred()) return value;
    } else {
        package_name.reset();
        PyErr_Clear();
    }
    Ref shown_name = package_name ? package_name : Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown_name) return {};
    Ref path = Ref::steal(PyModule_GetFilenameObject(module));
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path.reset();
        message = Ref::steal(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.get(), shown_name.get()));
    } else {
        const char* format = is_initializing(module)
                                 ? "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)"
                                 : "cannot import name %R from %R (%S)";
        message = Ref::steal(PyUnicode_FromFormat(format, name.get(), shown_name.get(), path.get()));
    }
    if (message) PyErr_SetImportError(message.get(), package_name.get(), path.get());
    return {};
}

int bind(PyObject* globals, const char* name, PyObject* value) { return PyDict_SetItemString(globals, name, value); }

/// `from module import names...`, binding each name as soon as it is read.
int import_names(PyObject* globals, PyObject* builtins, const char* module_name,
                 std::initializer_list<const char*> names) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* item = PyUnicode_InternFromString(name);
        if (!item) return -1;
        PyTuple_SET_ITEM(fromlist.get(), i++, item);
    }
    Ref module = import_module(globals, builtins, module_name, fromlist.get());
    if (!module) return -1;
    for (const char* name : names) {
        Ref value = import_from(module.get(), name);
        if (!value || bind(globals, name, value.get()) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The class body

/// The annotation mapping of one method row, parameters first and "return" last.
Ref new_annotations(const MethodDef& def, PyObject* namespace_, PyObject* globals, PyObject* builtins) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) return {};
    for (const Param& param : def.params) {
        Ref value;
        if (!param.name) continue;
        switch (param.annotation) {
            case Annotation::none:
                continue;
            case Annotation::str_type:
                value = Ref::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
                break;
            case Annotation::settings_type:
                value = load_name(namespace_, globals, builtins, "OrvikEventSettings");
                break;
        }
        if (!value || PyDict_SetItemString(annotations.get(), param.name, value.get()) < 0) return {};
    }
    if (def.returns_int_text) {
        Ref text = Ref::steal(PyUnicode_FromString("int"));
        if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) return {};
    }
    return annotations;
}

/// Fills the class namespace in the order of definition.
int fill_namespace(PyObject* module, PyObject* namespace_, PyObject* globals, PyObject* builtins) {
    auto store = [&](const char* written, const Ref& value) noexcept {
        Ref name = value ? stored_name(written) : Ref();
        return name ? PyDict_SetItem(namespace_, name.get(), value.get()) : -1;
    };
    if (store("__syslog_facilities", new_facility_table()) < 0) return -1;
    if (store("__syslog_severities", new_severity_table()) < 0) return -1;
    for (auto [attr, path] : {std::pair{"default_settings_dir", "/usr/share/syslog-ng-mod-orvik/event-settings"},
                              std::pair{"user_settings_file", "/etc/orvik-syslog.conf"}}) {
        Ref path_type = load_name(namespace_, globals, builtins, "Path");
        Ref text = path_type ? Ref::steal(PyUnicode_FromString(path)) : Ref();
        if (!text || store(attr, Ref::steal(PyObject_CallOneArg(path_type.get(), text.get()))) < 0) return -1;
    }
    if (store("default_facility", Ref::steal(PyLong_FromLong(1))) < 0) return -1;
    if (store("default_severity", Ref::steal(PyLong_FromLong(5))) < 0) return -1;
    Ref convertor_type = load_name(namespace_, globals, builtins, "ModOrvikAuditConvertor");
    if (!convertor_type || store("__audit_convertor", Ref::steal(PyObject_CallNoArgs(convertor_type.get()))) < 0) {
        return -1;
    }

    Ref function_type = new_function_type(module);
    if (!function_type || intern_names(module) < 0) return -1;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    auto* type = reinterpret_cast<PyTypeObject*>(function_type.get());
    for (const MethodDef& def : method_table) {
        Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, def.name));
        Ref annotations = qualname ? new_annotations(def, namespace_, globals, builtins) : Ref();
        if (!annotations) return -1;
        Ref function = new_function(type, def, module, globals, builtins, qualname.get(), module_name.get(),
                                    annotations.get());
        if (function && def.is_static) {
            Ref staticmethod = load_name(namespace_, globals, builtins, "staticmethod");
            function = staticmethod ? Ref::steal(PyObject_CallOneArg(staticmethod.get(), function.get())) : Ref();
        }
        if (store(def.name, function) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The module

int events_exec(PyObject* module) noexcept {
    // The state's memory comes zeroed; the names are made in it, and go in events_free.
    new (PyModule_GetState(module)) Names;
    PyObject* globals = PyModule_GetDict(module);
#if PY_VERSION_HEX >= 0x030D0000
    Ref builtins = Ref::steal(PyEval_GetFrameBuiltins());  // 3.13's replacement of PyEval_GetBuiltins
#else
    Ref builtins = Ref::borrow(PyEval_GetBuiltins());
#endif
    if (!globals || !builtins) return -1;

    Ref re = import_module(globals, builtins.get(), "re", nullptr);
    if (!re || bind(globals, "re", re.get()) < 0) return -1;
    if (import_names(globals, builtins.get(), "pathlib", {"Path"}) < 0) return -1;
    if (import_names(globals, builtins.get(), "typing", {"Dict", "List", "Pattern", "Union"}) < 0) return -1;
    if (import_names(globals, builtins.get(), "syslog_ng_mod_orvik.common.mod_orvik_decorators", {"singleton"}) < 0 ||
        import_names(globals, builtins.get(), "syslog_ng_mod_orvik.common.mod_orvik_types", {"OrvikEventSettings"}) <
            0 ||
        import_names(globals, builtins.get(), "syslog_ng_mod_orvik.config.mod_orvik_audit_convertor",
                     {"ModOrvikAuditConvertor"}) < 0 ||
        import_names(globals, builtins.get(), "syslog_ng_mod_orvik.config.mod_orvik_events_loader",
                     {"ModOrvikEventsLoader"}) < 0) {
        return -1;
    }

    Ref namespace_ = Ref::steal(PyDict_New());
    Ref module_name = namespace_ ? Ref::steal(PyModule_GetNameObject(module)) : Ref();
    Ref qualname = module_name ? Ref::steal(PyUnicode_FromString(class_name)) : Ref();
    if (!qualname || PyDict_SetItemString(namespace_.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(namespace_.get(), "__qualname__", qualname.get()) < 0) {
        return -1;
    }
    if (fill_namespace(module, namespace_.get(), globals, builtins.get()) < 0) return -1;

    Ref singleton = load_name(nullptr, globals, builtins.get(), "singleton");
    Ref type = singleton ? load_name(nullptr, globals, builtins.get(), "type") : Ref();
    Ref bases = type ? Ref::steal(PyTuple_New(0)) : Ref();
    if (!bases) return -1;
    PyObject* type_args[] = {qualname.get(), bases.get(), namespace_.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(type.get(), type_args, 3, nullptr));
    Ref result = cls ? Ref::steal(PyObject_CallOneArg(singleton.get(), cls.get())) : Ref();
    return result ? bind(globals, "ModOrvikEvents", result.get()) : -1;
}

PyModuleDef_Slot events_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(events_exec)},
    {0, nullptr},
};

void events_free(void* module) noexcept {
    if (auto* names = static_cast<Names*>(PyModule_GetState(static_cast<PyObject*>(module)))) names->~Names();
}

// The state is not cleared with the module's dict: functions still held (by a finaliser the
// collector runs, say) read their names from it until the last of them lets the module go.
PyModuleDef events_def = {
    PyModuleDef_HEAD_INIT, "mod_orvik_events", nullptr, sizeof(Names), nullptr, events_slots, nullptr, nullptr,
    events_free,
};

}  // namespace
}  // namespace orvik::events

PyMODINIT_FUNC PyInit_mod_orvik_events() { return PyModuleDef_Init(&orvik::events::events_def); }
