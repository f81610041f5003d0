// Shared declarations of the event catalogue: its interned names, its native function type and the
// bodies of the class's methods.
#pragma once

#include "common/pyref.hpp"

#include <cstdint>

namespace orvik::events {

// Every attribute name, key and global name the catalogue's code uses, interned once per module object.
#define ORVIK_EVENTS_NAMES(X)                                                          \
    X(attr_ensure_value_list, "_ModOrvikEvents__ensure_value_list")                    \
    X(attr_process_severity, "_ModOrvikEvents__process_severity")                      \
    X(attr_process_facility, "_ModOrvikEvents__process_facility")                      \
    X(attr_process_regular_expressions, "_ModOrvikEvents__process_regular_expressions") \
    X(attr_process_audit_settings, "_ModOrvikEvents__process_audit_settings")          \
    X(attr_process_audit_a2, "_ModOrvikEvents__process_audit_a2")                      \
    X(attr_process_audit_syscall, "_ModOrvikEvents__process_audit_syscall")            \
    X(attr_syslog_facilities, "_ModOrvikEvents__syslog_facilities")                    \
    X(attr_syslog_severities, "_ModOrvikEvents__syslog_severities")                    \
    X(attr_audit_convertor, "_ModOrvikEvents__audit_convertor")                        \
    X(attr_settings, "_ModOrvikEvents__settings")                                      \
    X(attr_setup, "_ModOrvikEvents__setup")                                            \
    X(attr_load_settings, "_ModOrvikEvents__load_settings")                            \
    X(attr_process_settings, "_ModOrvikEvents__process_settings")                      \
    X(attr_default_facility, "default_facility")                                       \
    X(attr_default_severity, "default_severity")                                       \
    X(meth_get, "get")                                                                 \
    X(meth_items, "items")                                                             \
    X(meth_setdefault, "setdefault")                                                   \
    X(meth_append, "append")                                                           \
    X(meth_load_event_settings, "load_event_settings")                                 \
    X(meth_compile, "compile")                                                         \
    X(meth_convert_syscall, "convert_syscall")                                         \
    X(meth_convert_open_flags, "convert_open_flags")                                   \
    X(global_events, "ModOrvikEvents")                                                 \
    X(global_re, "re")                                                                 \
    X(global_loader, "ModOrvikEventsLoader")                                           \
    X(global_str, "str")                                                               \
    X(key_enabled, "enabled")                                                          \
    X(key_message_type, "message-type")                                                \
    X(key_group_values, "message-group-values")                                        \
    X(key_audit_rules, "message-audit-rules")                                          \
    X(key_filter_values, "filter-values")                                              \
    X(key_exclude_values, "exclude-values")                                            \
    X(key_facility, "message-syslog-facility")                                         \
    X(key_priority, "message-syslog-priority")                                         \
    X(key_regular_expressions, "filter-regular-expressions")                           \
    X(key_syscall, ".auditd.syscall")                                                  \
    X(key_a2, ".auditd.a2")                                                            \
    X(text_enabled, "1")                                                               \
    X(text_empty, "")                                                                  \
    X(text_audit, "audit")                                                             \
    X(text_open, "open")                                                               \
    X(text_openat, "openat")

/// The interned names: the state of one module object, shared by its functions. They hold interned
/// strs only, which refer to nothing, so no cycle can pass through them, and they stay until the
/// module itself goes (each function holds it), for a finaliser may call a function the collector
/// has cleared.
struct Names {
#define ORVIK_NAME_FIELD(field, text) Ref field;
    ORVIK_EVENTS_NAMES(ORVIK_NAME_FIELD)
#undef ORVIK_NAME_FIELD
};

/// Interns the names into the module's state: 0, or -1 with an error set.
int intern_names(PyObject* module) noexcept;
const Names* names_of(PyObject* module) noexcept;

struct Function;

/// A method body; `args` holds exactly the method's parameters, already checked.
using MethodBody = PyObject* (*)(Function* self, PyObject* const* args) noexcept;

/// What a parameter is annotated with.
enum class Annotation : std::uint8_t { none, str_type, settings_type };

struct Param {
    const char* name = nullptr;
    Annotation annotation = Annotation::none;
};

/// One row of the class's method table.
struct MethodDef {
    const char* name;          // as written in the class body; stored under its private form if it has "__"
    bool is_static = false;
    bool by_keyword = false;   // parameters may be passed by keyword; otherwise positional only
    Param params[2] = {};      // unused ones have no name
    bool returns_int_text = false;  // "return" annotated as the string "int"
    MethodBody body = nullptr;

    constexpr Py_ssize_t nparams() const noexcept { return params[1].name ? 2 : 1; }
};

/// The module's own function type: binds like a Python function and is called through vectorcall.
/// Every object field is visited by the collector.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodDef* def;
    const Names* names;  // the state of `home`
    Ref home;            // the module object that made the function
    Ref globals;   // the module's namespace, where the bodies look up their globals
    Ref builtins;  // consulted after `globals`, as for a Python function
    Ref name;
    Ref qualname;
    Ref module;
    Ref doc;
    Ref annotations;
    Ref param_names;  // tuple of interned str
    Ref dict;
    PyObject* weakrefs;
};

/// Creates the function type for one module object.
Ref new_function_type(PyObject* module);

/// Creates the function for one method row.
Ref new_function(PyTypeObject* type, const MethodDef& def, PyObject* home, PyObject* globals,
                 PyObject* builtins, PyObject* qualname, PyObject* module_name, PyObject* annotations);

// Method bodies, grouped by concern.
PyObject* init_body(Function*, PyObject* const*) noexcept;
PyObject* setup_body(Function*, PyObject* const*) noexcept;
PyObject* load_settings_body(Function*, PyObject* const*) noexcept;
PyObject* get_event_groups_body(Function*, PyObject* const*) noexcept;
PyObject* syslog_facility_body(Function*, PyObject* const*) noexcept;
PyObject* syslog_severity_body(Function*, PyObject* const*) noexcept;
PyObject* process_settings_body(Function*, PyObject* const*) noexcept;
PyObject* process_event_settings_body(Function*, PyObject* const*) noexcept;
PyObject* ensure_value_list_body(Function*, PyObject* const*) noexcept;
PyObject* process_facility_body(Function*, PyObject* const*) noexcept;
PyObject* process_severity_body(Function*, PyObject* const*) noexcept;
PyObject* process_regular_expressions_body(Function*, PyObject* const*) noexcept;
PyObject* process_audit_settings_body(Function*, PyObject* const*) noexcept;
PyObject* process_audit_syscall_body(Function*, PyObject* const*) noexcept;
PyObject* process_audit_a2_body(Function*, PyObject* const*) noexcept;

/// The two code tables, built entry by entry in their fixed order.
Ref new_facility_table();
Ref new_severity_table();

}  // namespace orvik::events
