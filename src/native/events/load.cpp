// Construction, the load of every event's settings and the event-group index that holds them.
#include "events/ops.hpp"

namespace orvik::events {
namespace {

/// Files one processed event under its message type and each of its str group values.
int file_event(const Names& n, PyObject* self, PyObject* settings) noexcept {
    // A missing message type falls back to text_empty, so the event is still filed.
    Ref message_type = ops::get(n, settings, n.key_message_type.get(), [&] { return n.text_empty; });
    Ref index = message_type ? ops::getattr(self, n.attr_settings.get()) : Ref();
    if (!index || !ops::setdefault(n, index.get(), message_type.get(), Ref::steal(PyDict_New()))) return -1;

    // Without group values the event gets a one-element list, so the loop below runs once and
    // files it under text_empty.
    Ref group_values = ops::get(n, settings, n.key_group_values.get(),
                                [&] { return ops::new_list_of(n.text_empty.get()); });
    if (!group_values) return -1;
    return ops::for_each(group_values.get(), [&](PyObject* group_value) noexcept {
        int is_str = ops::is_instance(group_value, PyUnicode_Check(group_value), &PyUnicode_Type);
        // A value that is not a str returns 0 and is skipped; -1 reports a failed check.
        if (is_str <= 0) return is_str;
        // `self.__settings[message_type].setdefault(group_value, []).append(settings)`
        Ref current_index = ops::getattr(self, n.attr_settings.get());
        // The index is looked up again for each group value, as the quoted expression does. Values
        // ["a", "b"] append the same settings object to two lists, and a repeated value appends it
        // twice.
        Ref groups = current_index ? ops::getitem(current_index.get(), message_type.get()) : Ref();
        Ref events = groups ? ops::setdefault(n, groups.get(), group_value, Ref::steal(PyList_New(0))) : Ref();
        return events ? ops::append(n, events.get(), settings) : -1;
    });
}

}  // namespace

PyObject* init_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* self = args[0];
    Ref index = Ref::steal(PyDict_New());
    // The empty index must be in place before setup runs, because loading files events into it.
    if (!index || PyObject_SetAttr(self, n.attr_settings.get(), index.get()) < 0) return nullptr;
    return ops::call_method(n.attr_setup.get(), self) ? ops::none() : nullptr;
}

PyObject* setup_body(Function* f, PyObject* const* args) noexcept {
    return ops::call_method(f->names->attr_load_settings.get(), args[0]) ? ops::none() : nullptr;
}

PyObject* load_settings_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    PyObject* self = args[0];
    Ref loader = ops::load_global(f, n.global_loader.get());
    // A failed lookup of the loader leaves all_settings empty, so one check covers both steps.
    Ref all_settings = loader ? ops::call_method(n.meth_load_event_settings.get(), loader.get()) : Ref();
    if (!all_settings) return nullptr;
    int status = ops::for_each_item(n, all_settings.get(), [&](PyObject*, PyObject* settings) noexcept {
        Ref enabled = ops::getitem(settings, n.key_enabled.get());
        int disabled = enabled ? ops::not_equal(enabled.get(), n.text_enabled.get()) : -1;
        // Any value other than text_enabled skips the event, while a failed lookup or comparison
        // ends the whole load.
        if (disabled != 0) return disabled < 0 ? -1 : 0;
        // Processing comes before filing and its result is only checked for failure; the same
        // settings object is then filed.
        if (!ops::call_method(n.attr_process_settings.get(), self, settings)) return -1;
        return file_event(n, self, settings);
    });
    return status < 0 ? nullptr : ops::none();
}

PyObject* get_event_groups_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    Ref index = ops::getattr(args[0], n.attr_settings.get());
    // args[1] is the message type, and release() hands the reference to the caller.
    return index ? ops::get(n, index.get(), args[1]).release() : nullptr;
}

}  // namespace orvik::events
