// The syslog facility and severity tables and the two public lookups that read them.
#include "events/ops.hpp"

#include <utility>

namespace orvik::events {
namespace {

using Entry = std::pair<const char*, long>;

constexpr Entry facility_entries[] = {
    {"kern", 0},      {"user", 1},      {"mail", 2},      {"daemon", 3},        {"auth", 4},    {"syslog", 5},
    {"lpr", 6},       {"news", 7},      {"uucp", 8},      {"cron", 9},          {"authpriv", 10}, {"ftp", 11},
    {"ntp", 12},      {"security", 13}, {"console", 14},  {"solaris-cron", 15}, {"local0", 16}, {"local1", 17},
    {"local2", 18},   {"local3", 19},   {"local4", 20},   {"local5", 21},       {"local6", 22}, {"local7", 23},
};

// The long names first, then the short ones in code order.
constexpr Entry severity_entries[] = {
    {"emergency", 0}, {"critical", 2}, {"error", 3}, {"informational", 6}, {"emerg", 0},  {"alert", 1},
    {"crit", 2},      {"err", 3},      {"warning", 4}, {"notice", 5},      {"info", 6},   {"debug", 7},
};

template <size_t N>
Ref new_table(const Entry (&entries)[N]) {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return {};
    for (const auto& [name, code] : entries) {
        Ref key = intern(name);
        Ref value = key ? Ref::steal(PyLong_FromLong(code)) : Ref();
        if (!value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0) return {};
    }
    return table;
}

/// `self.<table>.get(key, self.<default>)`, each attribute read through the instance, in that order.
PyObject* lookup_code(Function* f, PyObject* self, PyObject* key, PyObject* table_attr,
                      PyObject* default_attr) noexcept {
    Ref table = ops::getattr(self, table_attr);
    if (!table) return nullptr;
    if (PyDict_CheckExact(table.get())) {
        // An exact dict's `get` is its own lookup, read from a type nobody can change.
        Ref fallback = ops::getattr(self, default_attr);
        if (!fallback) return nullptr;
        PyObject* code = PyDict_GetItemWithError(table.get(), key);
        if (code) return Py_NewRef(code);
        return PyErr_Occurred() ? nullptr : fallback.release();
    }
    Ref get = ops::getattr(table.get(), f->names->meth_get.get());
    Ref fallback = get ? ops::getattr(self, default_attr) : Ref();
    if (!fallback) return nullptr;
    PyObject* call_args[] = {key, fallback.get()};
    return PyObject_Vectorcall(get.get(), call_args, 2, nullptr);
}

}  // namespace

Ref new_facility_table() { return new_table(facility_entries); }
Ref new_severity_table() { return new_table(severity_entries); }

PyObject* syslog_facility_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    return lookup_code(f, args[0], args[1], n.attr_syslog_facilities.get(), n.attr_default_facility.get());
}

PyObject* syslog_severity_body(Function* f, PyObject* const* args) noexcept {
    const Names& n = *f->names;
    return lookup_code(f, args[0], args[1], n.attr_syslog_severities.get(), n.attr_default_severity.get());
}

}  // namespace orvik::events
