// Conversion of audit events' filter values: open-flag words first, then syscall names, both through
// the class's one audit convertor.
#include "events/ops.hpp"

namespace orvik::events {
namespace {

/// `ModOrvikEvents.__audit_convertor.<method>(value)`.
Ref convert(const Function* f, PyObject* method, PyObject* value) noexcept {
    Ref convertor = ops::class_member(f, f->names->attr_audit_convertor.get());
    // An empty Ref stands for failure here, and the callers turn it into -1 and then a null
    // return.
    return convertor ? ops::call_method(method, convertor.get(), value) : Ref();
}

/// `str(value)`, with `str` read as a global like any other name.
Ref to_text(const Function* f, PyObject* value) noexcept {
    Ref str = ops::load_global(f, f->names->global_str.get());
    return str ? ops::call(str.get(), value) : Ref();
}

}  // namespace

// Settings of another message type, or with no filter values, are left alone and answer None; null
// means a step failed.
PyObject* process_audit_settings_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* settings = args[0];
    Ref message_type = ops::get(n, settings, n.key_message_type.get());
    // Three outcomes share one int: -1 for an error, 0 for "audit", which goes on, and 1 for
    // another type such as "syslog", which ends with None.
    int other_type = message_type ? ops::not_equal(message_type.get(), n.text_audit.get()) : -1;
    if (other_type != 0) return other_type < 0 ? nullptr : ops::none();
    Ref filter_values = ops::get(n, settings, n.key_filter_values.get(), [] { return Ref::steal(PyDict_New()); });
    int is_true = filter_values ? ops::is_true(filter_values.get()) : -1;
    if (is_true <= 0) return is_true < 0 ? nullptr : ops::none();
    // The a2 step must come first: it looks for "open" or "openat" in the syscall list, and the
    // syscall step replaces that list with converted values.
    for (const Ref* step : {&n.attr_process_audit_a2, &n.attr_process_audit_syscall}) {
        if (ops::call_step(f, step->get(), filter_values.get()) < 0) return nullptr;
    }
    return ops::none();
}

PyObject* process_audit_syscall_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* filter_values = args[0];
    int present = ops::contains(filter_values, n.key_syscall.get());
    if (present <= 0) return present < 0 ? nullptr : ops::none();
    // Results gather in a separate list, so a conversion that fails midway leaves the old value
    // under the key.
    Ref new_value = Ref::steal(PyList_New(0));
    Ref syscalls = new_value ? ops::getitem(filter_values, n.key_syscall.get()) : Ref();
    if (!syscalls) return nullptr;
    int status = ops::for_each(syscalls.get(), [&](PyObject* syscall) noexcept {
        Ref value = convert(f, n.meth_convert_syscall.get(), syscall);
        int keep = value ? ops::is_true(value.get()) : -1;
        // A false result such as None gives 0 and is skipped, an error gives -1, and an append
        // gives 0 or -1 in the same way.
        return keep <= 0 ? keep : PyList_Append(new_value.get(), value.get());
    });
    // If no result was kept, the key stays and holds an empty list.
    if (status < 0 || ops::setitem(filter_values, n.key_syscall.get(), new_value.get()) < 0) return nullptr;
    return ops::none();
}

PyObject* process_audit_a2_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* filter_values = args[0];
    int present = ops::contains(filter_values, n.key_a2.get());
    if (present <= 0) return present < 0 ? nullptr : ops::none();
    // Without a syscall key the empty default matches neither name, so the a2 values stay as they
    // were.
    Ref syscall_list = ops::get(n, filter_values, n.key_syscall.get(), [] { return Ref::steal(PyList_New(0)); });
    if (!syscall_list) return nullptr;
    int opens = ops::contains(syscall_list.get(), n.text_open.get());
    // The second search runs only after a clean miss; an error (-1) from the first falls through
    // to the null return.
    if (opens == 0) opens = ops::contains(syscall_list.get(), n.text_openat.get());
    if (opens <= 0) return opens < 0 ? nullptr : ops::none();

    Ref new_flags = Ref::steal(PyList_New(0));
    Ref flag_strings = new_flags ? ops::getitem(filter_values, n.key_a2.get()) : Ref();
    if (!flag_strings) return nullptr;
    int status = ops::for_each(flag_strings.get(), [&](PyObject* flag_string) noexcept {
        int is_true = ops::is_true(flag_string);
        if (is_true <= 0) return is_true;
        Ref converted = convert(f, n.meth_convert_open_flags.get(), flag_string);
        // The result is tested before `str` is applied, since the text "None" is true and would be
        // kept.
        int keep = converted ? ops::is_true(converted.get()) : -1;
        if (keep <= 0) return keep;
        Ref text = to_text(f, converted.get());
        return text ? PyList_Append(new_flags.get(), text.get()) : -1;
    });
    // The test of `status` comes first, so nothing is stored once the loop has failed.
    if (status < 0 || ops::setitem(filter_values, n.key_a2.get(), new_flags.get()) < 0) return nullptr;
    return ops::none();
}

}  // namespace orvik::events
