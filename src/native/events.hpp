// Shared declarations of the event catalogue: its interned names, its native function type and the
// bodies of the class's methods.
#pragma once

#include "class_attribute.hpp"
#include "pyref.hpp"

#include <cstdint>

namespace orvik::events {

// The class members the steps read through `ModOrvikEvents`, each remembered in a slot of its own.
#define ORVIK_EVENTS_MEMBERS(X)                                                      \
    X(attr_ensure_value_list, "_ModOrvikEvents__ensure_value_list")                  \
    X(attr_process_severity, "_ModOrvikEvents__process_severity")                    \
    X(attr_process_facility, "_ModOrvikEvents__process_facility")                    \
    X(attr_process_regular_expressions, "_ModOrvikEvents__process_regular_expressions") \
    X(attr_process_audit_settings, "_ModOrvikEvents__process_audit_settings")        \
    X(attr_process_audit_a2, "_ModOrvikEvents__process_audit_a2")                    \
    X(attr_process_audit_syscall, "_ModOrvikEvents__process_audit_syscall")          \
    X(attr_syslog_facilities, "_ModOrvikEvents__syslog_facilities")                  \
    X(attr_syslog_severities, "_ModOrvikEvents__syslog_severities")                  \
    X(attr_audit_convertor, "_ModOrvikEvents__audit_convertor")

// Every attribute name, key and global name the catalogue's code uses, interned once per module object.
#define ORVIK_EVENTS_NAMES(X)                                                        \
    ORVIK_EVENTS_MEMBERS(X)                                                          \
    X(attr_settings, "_ModOrvikEvents__settings")                                    \
    X(attr_setup, "_ModOrvikEvents__setup")                                          \
    X(attr_load_settings, "_ModOrvikEvents__load_settings")                          \
    X(attr_process_settings, "_ModOrvikEvents__process_settings")                    \
    X(attr_default_facility, "default_facility")                                     \
    X(attr_default_severity, "default_severity")                                     \
    X(meth_get, "get")                                                               \
    X(meth_items, "items")                                                           \
    X(meth_setdefault, "setdefault")                                                 \
    X(meth_append, "append")                                                         \
    X(meth_load_event_settings, "load_event_settings")                               \
    X(meth_compile, "compile")                                                       \
    X(meth_convert_syscall, "convert_syscall")                                       \
    X(meth_convert_open_flags, "convert_open_flags")                                 \
    X(global_events, "ModOrvikEvents")                                               \
    X(global_re, "re")                                                               \
    X(global_loader, "ModOrvikEventsLoader")                                         \
    X(global_str, "str")                                                             \
    X(key_enabled, "enabled")                                                        \
    X(key_message_type, "message-type")                                              \
    X(key_group_values, "message-group-values")                                      \
    X(key_audit_rules, "message-audit-rules")                                        \
    X(key_filter_values, "filter-values")                                            \
    X(key_exclude_values, "exclude-values")                                          \
    X(key_facility, "message-syslog-facility")                                       \
    X(key_priority, "message-syslog-priority")                                       \
    X(key_regular_expressions, "filter-regular-expressions")                         \
    X(key_syscall, ".auditd.syscall")                                                \
    X(key_a2, ".auditd.a2")                                                          \
    X(text_enabled, "1")                                                             \
    X(text_empty, "")                                                                \
    X(text_audit, "audit")                                                           \
    X(text_open, "open")                                                             \
    X(text_openat, "openat")

/// One remembered global read, valid while neither the module's namespace nor the builtins change
/// (dict version tags are unique for the life of the process).
struct GlobalCache {
    std::uint64_t globals_version = 0;
    std::uint64_t builtins_version = 0;
    PyObject* value = nullptr;  // borrowed from one of the two dicts
};

/// What the regular-expression step knows of the genuine re module (see events_regex.cpp).
struct RegexCache {
    Ref module, compile, compile_code, compile_defaults, inner, inner_code, compiled;
    std::uint64_t namespace_version = 0;
    std::uint64_t builtins_version = 0;
    // Expression -> pattern as re's cache answered, while that cache is unchanged.
    Ref answers;
    std::uint64_t compiled_version = 0;
};

/// One remembered method of a type, for `obj.name(arg)` on its instances: valid while the type is
/// unchanged (type version tags are never reused).
struct MethodCache {
    PyTypeObject* type = nullptr;
    unsigned int type_version = 0;
    PyObject* method = nullptr;  // borrowed from the type's MRO: a builtin method taking one argument
};

enum class Member : std::size_t {
#define ORVIK_MEMBER_ENUM(field, text) field,
    ORVIK_EVENTS_MEMBERS(ORVIK_MEMBER_ENUM)
#undef ORVIK_MEMBER_ENUM
    count
};

/// An instance dict last seen without a given name, while it is unchanged (dict version tags are
/// unique for the life of the process).
struct UnshadowedDict {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;

    bool holds(PyObject* d) const noexcept {
        return d == dict && reinterpret_cast<PyDictObject*>(d)->ma_version_tag == version;
    }
    void remember(PyObject* d) noexcept { *this = {d, reinterpret_cast<PyDictObject*>(d)->ma_version_tag}; }
};

struct Names {
#define ORVIK_NAME_FIELD(field, text) Ref field;
    ORVIK_EVENTS_NAMES(ORVIK_NAME_FIELD)
#undef ORVIK_NAME_FIELD
    // The globals the steps read for every event, shared by the functions of one module object.
    mutable GlobalCache events_cache, re_cache, loader_cache, str_cache;
    mutable RegexCache regex_cache;
    mutable MethodCache convert_syscall_cache, convert_open_flags_cache;
    // The steps, tables and convertor, read from the class behind `ModOrvikEvents` for every event.
    mutable ClassAttribute member_slots[static_cast<std::size_t>(Member::count)];
    mutable ClassAttribute process_settings_slot;  // read through the instance, once per event
    mutable UnshadowedDict process_settings_unshadowed;
    mutable const SingletonForwarding* forwarding = nullptr;  // once the singleton module has said
    Ref number_zero;
};

/// The name of a class member.
inline PyObject* member_name(const Names& n, Member member) noexcept {
    static constexpr Ref Names::*fields[] = {
#define ORVIK_MEMBER_FIELD(field, text) &Names::field,
        ORVIK_EVENTS_MEMBERS(ORVIK_MEMBER_FIELD)
#undef ORVIK_MEMBER_FIELD
    };
    return (n.*fields[static_cast<std::size_t>(member)]).get();
}

/// A new set of names inside a capsule that owns it; empty with an error set on failure.
Ref new_names_capsule();
const Names* names_of(PyObject* capsule) noexcept;

/// One remembered instance attribute read, valid while neither the class nor the instance's dict
/// changes: type and dict version tags are unique for the life of the process, so an unchanged
/// (object, version) pair means unchanged contents and a still-living value.
struct AttrCache {
    PyTypeObject* type = nullptr;
    unsigned int type_version = 0;
    Py_ssize_t dict_offset = 0;  // where the class's instances hold their dict
    PyObject* dict = nullptr;
    std::uint64_t dict_version = 0;
    PyObject* value = nullptr;  // borrowed from the instance's dict or the class's
};

/// The last answer of one per-message dict lookup, valid while the dict is unchanged. The key is
/// held, so that no other str can come to stand at its address.
struct LookupCache {
    Ref key;
    PyObject* dict = nullptr;
    std::uint64_t dict_version = 0;
    PyObject* value = nullptr;  // borrowed from the dict, or None
};

struct Function;

/// A method body; `args` holds exactly the method's parameters, already checked.
using MethodBody = PyObject* (*)(Function* self, PyObject* const* args) noexcept;

enum class Annotation : std::uint8_t { none, str_type, settings_type };

/// One row of the class's method table.
struct MethodDef {
    const char* name;  // as written in the class body; stored under its private form if it has "__"
    bool is_static;
    bool by_keyword;  // parameters may be passed by keyword; otherwise positional only
    Py_ssize_t nparams;
    const char* params[2];
    Annotation annotations[2];
    bool returns_int_text;  // "return" annotated as the string "int"
    MethodBody body;
};

/// The module's own function type: binds like a Python function and is called through vectorcall.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodDef* def;
    const Names* names;  // owned by `names_capsule`
    Ref names_capsule;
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
    AttrCache attr_cache[2];  // the per-message lookups' reads through `self`
    LookupCache lookup_cache;
};

/// Creates the function type for one module object.
Ref new_function_type(PyObject* module);

/// Creates the function for one method row.
Ref new_function(PyTypeObject* type, const MethodDef& def, PyObject* names_capsule, PyObject* globals,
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

/// `re.compile(expression)`, with `re` read as a global.
Ref compile_expression(const Function* f, PyObject* expression) noexcept;

/// The two code tables, built entry by entry in their fixed order.
Ref new_facility_table();
Ref new_severity_table();

}  // namespace orvik::events
