// The per-event processing steps for value lists and facility and severity codes, and the two
// sequences that run the steps.
#include "events/ops.hpp"

namespace orvik::events {
namespace {

/// Replaces a true value under `key` by its code from the class table `table_name`, or None.
PyObject* resolve_code(const Function* f, PyObject* settings, PyObject* key, PyObject* table_name) noexcept {
    const Names& n = *f->names;
    Ref name = ops::get(n, settings, key);
    int is_true = name ? ops::is_true(name.get()) : -1;
    // A missing key reads as None, so a missing, None, empty or zero setting is left as it stands
    // and counts as success; only a failed read gives null.
    if (is_true <= 0) return is_true < 0 ? nullptr : ops::none();
    Ref table = ops::class_member(f, table_name);
    // The lookup has no default, so a name the table lacks is overwritten with None. With a table
    // that maps "error" to 3, "error" becomes 3 and "bogus" becomes None. In a table keyed by
    // names a second run would look up 3 and store None, so run this once per settings object.
    Ref code = table ? ops::get(n, table.get(), name.get()) : Ref();
    if (!code || ops::setitem(settings, key, code.get()) < 0) return nullptr;
    return ops::none();
}

}  // namespace

PyObject* ensure_value_list_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* settings = args[0];
    for (PyObject* key : {n.key_group_values.get(), n.key_audit_rules.get()}) {
        Ref value = ops::get(n, settings, key);
        int is_true = value ? ops::is_true(value.get()) : -1;
        if (is_true < 0) return nullptr;
        // Missing or false values are skipped, so no key is added to the settings here.
        if (!is_true) continue;
        Ref values = ops::list_form(value.get());
        if (!values || ops::setitem(settings, key, values.get()) < 0) return nullptr;
    }
    for (PyObject* key : {n.key_filter_values.get(), n.key_exclude_values.get()}) {
        // The default dict is never stored: without the key the loop below walks nothing and the
        // settings stay unchanged.
        Ref inner = ops::get(n, settings, key, [] { return Ref::steal(PyDict_New()); });
        if (!inner) return nullptr;
        // Only values under existing keys are replaced, which keeps an exact dict's size fixed, as
        // for_each_item requires during the walk. A value of "a" becomes ["a"], while a list is
        // stored back as the same object.
        int status = ops::for_each_item(n, inner.get(), [&](PyObject* field, PyObject* value) noexcept {
            Ref values = ops::list_form(value);
            return values ? ops::setitem(inner.get(), field, values.get()) : -1;
        });
        if (status < 0) return nullptr;
    }
    return ops::none();
}

PyObject* process_facility_body(Function* f, PyObject* const* args) noexcept {
    return resolve_code(f, args[0], f->names->key_facility.get(), f->names->attr_syslog_facilities.get());
}

PyObject* process_severity_body(Function* f, PyObject* const* args) noexcept {
    return resolve_code(f, args[0], f->names->key_priority.get(), f->names->attr_syslog_severities.get());
}

PyObject* process_settings_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    for (const Ref* step : {&n.attr_ensure_value_list, &n.attr_process_severity, &n.attr_process_facility,
                            &n.attr_process_regular_expressions, &n.attr_process_audit_settings}) {
        // The steps change one settings object in turn, and the first failure stops the sequence
        // without undoing what earlier steps wrote.
        if (ops::call_step(f, step->get(), args[0]) < 0) return nullptr;
    }
    return ops::none();
}

PyObject* process_event_settings_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* settings = args[0];
    // This is Python's `in`: a substring test if the second argument is a str, a membership test
    // if it is a list.
    int is_audit = ops::contains(args[1], n.text_audit.get());
    if (is_audit < 0) return nullptr;
    if (is_audit && ops::call_step(f, n.attr_process_audit_settings.get(), settings) < 0) return nullptr;
    for (const Ref* step : {&n.attr_process_severity, &n.attr_process_facility}) {
        if (ops::call_step(f, step->get(), settings) < 0) return nullptr;
    }
    return ops::none();
}

}  // namespace orvik::events
