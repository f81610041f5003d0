// The per-event processing steps: value lists, facility and severity codes, regular expressions, and
// the two sequences that run them.
#include "events_ops.hpp"

namespace orvik::events {
namespace {

/// Replaces a true value under `key` by its code from the class table `table_attr`, or None.
PyObject* resolve_code(const Function* f, PyObject* settings, PyObject* key, Member table_attr) noexcept {
    const Names& n = *f->names;
    Ref name = ops::get(n, settings, key);
    if (!name) return nullptr;
    int is_true = ops::is_true(name.get());
    if (is_true <= 0) return is_true < 0 ? nullptr : ops::none();
    Ref table = ops::class_member(f, table_attr);
    Ref code = table ? ops::get(n, table.get(), name.get()) : Ref();
    if (!code || ops::setitem(settings, key, code.get()) < 0) return nullptr;
    return ops::none();
}

/// Whether storing the list form of `value` back under `key`, which holds it (no code has run
/// since it was read there), would do nothing at all: an exact list is its own list form, an exact
/// dict keeps a value stored over itself as it is (not even its version changes), and with an
/// exact str key in a table of str keys the store's lookup runs no code either.
bool stores_nothing(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
    return PyList_CheckExact(value) && PyDict_CheckExact(mapping) && PyUnicode_CheckExact(key) &&
           dict_probe::has_str_keys_only(mapping);
}

}  // namespace

PyObject* ensure_value_list_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* settings = args[0];
    for (PyObject* key : {n.key_group_values.get(), n.key_audit_rules.get()}) {
        Ref value = ops::get(n, settings, key);
        if (!value) return nullptr;
        int is_true = ops::is_true(value.get());
        if (is_true < 0) return nullptr;
        if (!is_true || stores_nothing(settings, key, value.get())) continue;
        Ref values = ops::list_form(value.get());
        if (!values || ops::setitem(settings, key, values.get()) < 0) return nullptr;
    }
    for (PyObject* key : {n.key_filter_values.get(), n.key_exclude_values.get()}) {
        Ref inner = ops::get_or_new_dict(n, settings, key);
        if (!inner) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        int status = ops::for_each_item(n, inner.get(), [&](PyObject* field, PyObject* value) noexcept {
            if (stores_nothing(inner.get(), field, value)) return 0;
            Ref values = ops::list_form(value);
            return values ? ops::setitem(inner.get(), field, values.get()) : -1;
        });
        if (status < 0) return nullptr;
    }
    return ops::none();
}

PyObject* process_facility_body(Function* f, PyObject* const* args) noexcept {
    return resolve_code(f, args[0], f->names->key_facility.get(), Member::attr_syslog_facilities);
}

PyObject* process_severity_body(Function* f, PyObject* const* args) noexcept {
    return resolve_code(f, args[0], f->names->key_priority.get(), Member::attr_syslog_severities);
}

PyObject* process_regular_expressions_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    Ref expressions = ops::get(n, args[0], n.key_regular_expressions.get());
    if (!expressions) return nullptr;
    int is_true = ops::is_true(expressions.get());
    if (is_true <= 0) return is_true < 0 ? nullptr : ops::none();
    int status = ops::for_each_item(n, expressions.get(), [&](PyObject* key, PyObject* expression) noexcept {
        Ref pattern = compile_expression(f, expression);
        return pattern ? ops::setitem(expressions.get(), key, pattern.get()) : -1;
    });
    return status < 0 ? nullptr : ops::none();
}

PyObject* process_settings_body(Function* f, PyObject* const* args) noexcept {
    for (Member step : {Member::attr_ensure_value_list, Member::attr_process_severity, Member::attr_process_facility,
                        Member::attr_process_regular_expressions, Member::attr_process_audit_settings}) {
        if (ops::call_step(f, step, args[0]) < 0) return nullptr;
    }
    return ops::none();
}

PyObject* process_event_settings_body(Function* f, PyObject* const* args) noexcept {
    PyObject* settings = args[0];
    int is_audit = PySequence_Contains(args[1], f->names->text_audit.get());
    if (is_audit < 0) return nullptr;
    if (is_audit && ops::call_step(f, Member::attr_process_audit_settings, settings) < 0) return nullptr;
    for (Member step : {Member::attr_process_severity, Member::attr_process_facility}) {
        if (ops::call_step(f, step, settings) < 0) return nullptr;
    }
    return ops::none();
}

}  // namespace orvik::events
