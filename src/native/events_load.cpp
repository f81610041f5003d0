// Construction, the load of every event's settings and the event-group index that holds them.
#include "events_ops.hpp"

namespace orvik::events {
namespace {

/// Files one processed event under its message type and each of its str group values.
int file_event(const Names& n, PyObject* self, PyObject* settings, AttrCache& index_cache) noexcept {
    Ref message_type = ops::get(n, settings, n.key_message_type.get(),
                                [&] { return Ref::borrow(n.text_empty.get()); });
    if (!message_type) return -1;
    Ref index = ops::instance_attr(self, n.attr_settings.get(), index_cache);
    // The message type gets its entry before the group values are looked at, so an event with no
    // str group value still leaves one, and the getitem below has something to find.
    if (!index || !ops::setdefault(n, index.get(), message_type.get(), [] { return Ref::steal(PyDict_New()); })) {
        return -1;
    }

    // The one-element default applies only when the key is missing; a value that is present is
    // walked as it is, even an empty list, which files nothing.
    Ref group_values = ops::get(n, settings, n.key_group_values.get(), [&] {
        Ref fallback = Ref::steal(PyList_New(1));
        if (fallback) PyList_SET_ITEM(fallback.get(), 0, Py_NewRef(n.text_empty.get()));
        return fallback;
    });
    if (!group_values) return -1;
    return ops::for_each(group_values.get(), [&](PyObject* group_value) noexcept {
        int is_str = ops::is_instance(group_value, PyUnicode_Check(group_value), &PyUnicode_Type);
        // Zero skips a group value that is not a str and goes on to the next one; -1 stops the
        // walk with the error set.
        if (is_str <= 0) return is_str;
        // The index is read from the instance for each group value, so a rebinding of the
        // attribute by Python code run in between takes effect.
        Ref current_index = ops::instance_attr(self, n.attr_settings.get(), index_cache);
        Ref groups = current_index ? ops::getitem(current_index.get(), message_type.get()) : Ref();
        Ref events = groups ? ops::setdefault(n, groups.get(), group_value, [] { return Ref::steal(PyList_New(0)); })
                            : Ref();
        // The settings object itself is appended, not a copy. Group values ["a", "b"] put the same
        // object in two lists, and ["a", "a"] puts it twice in one.
        return events ? ops::append(n, events.get(), settings) : -1;
    });
}

}  // namespace

PyObject* init_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* self = args[0];
    Ref index = Ref::steal(PyDict_New());
    // The index has to exist before setup is called, because loading files events through this
    // attribute.
    if (!index || PyObject_SetAttr(self, n.attr_settings.get(), index.get()) < 0) return nullptr;
    return ops::call_method(n.attr_setup.get(), self) ? ops::none() : nullptr;
}

PyObject* setup_body(Function* f, PyObject* const* args) noexcept {
    return ops::call_method(f->names->attr_load_settings.get(), args[0]) ? ops::none() : nullptr;
}

PyObject* load_settings_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* self = args[0];
    Ref loader = ops::load_global(f, n.global_loader.get(), n.loader_cache);
    Ref all_settings = loader ? ops::call_method(n.meth_load_event_settings.get(), loader.get()) : Ref();
    if (!all_settings) return nullptr;
    int status = ops::for_each_item(n, all_settings.get(), [&](PyObject*, PyObject* settings) noexcept {
        Ref enabled = ops::getitem(settings, n.key_enabled.get());
        // Settings without the enabled key do not count as disabled: for an exact dict the read
        // raises KeyError and the whole load fails.
        int disabled = enabled ? ops::not_equal(enabled.get(), n.text_enabled.get()) : -1;
        // A result of 1 means the value differs from the enabled text, so the event is skipped and
        // the walk goes on; -1 ends the load.
        if (disabled != 0) return disabled < 0 ? -1 : 0;
        // Processing comes before filing because file_event walks the group values: a bare str
        // such as "4624", not yet wrapped in a list, would be walked as four one-character groups.
        if (ops::call_static_on_instance(f, self, n.attr_process_settings.get(), n.process_settings_slot,
                                         n.process_settings_unshadowed, settings) < 0) {
            return -1;
        }
        return file_event(n, self, settings, f->attr_cache[0]);
    });
    return status < 0 ? nullptr : ops::none();
}

PyObject* get_event_groups_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    Ref index = ops::instance_attr(args[0], n.attr_settings.get(), f->attr_cache[0]);
    if (!index) return nullptr;
    if (!PyDict_CheckExact(index.get())) return ops::get(n, index.get(), args[1]).release();
    // The lookup returns a borrowed pointer, so the caller is given a new reference. Null without
    // an error means the message type is absent and becomes None.
    PyObject* groups = ops::cached_lookup(index.get(), args[1], f->lookup_cache);
    return groups ? Py_NewRef(groups) : PyErr_Occurred() ? nullptr : ops::none();
}

}  // namespace orvik::events
