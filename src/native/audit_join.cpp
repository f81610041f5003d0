// Module syslog_ng_mod_orvik.mod_orvik_audit_join: which lines of audit.log are one event, as the
// package's syslog-ng configuration groups them, for readers with an end of input.
//
// In Python terms:
//
//     class Join:
//         def __init__(self, timeout: float, joined: Iterable[bytes], ending: Iterable[bytes]): ...
//         def add(self, line: bytes, number: int):
//             # () when the line does not start as a record; None when it is held in its event;
//             # else the list of what is ready, in order: (number, line) for a record that comes
//             # alone, (numbers, lines) for an event that ended (or timed out on the records' clock)
//         def flush(self) -> list[tuple[tuple[int, ...], list[bytes]]]:   # every open event, oldest first
//
// A record of a type in ``joined`` is held under its stamp "SECONDS.MS:SERIAL" (one reader, one
// host); one of a type in ``ending`` ends its event.  The records' own time is the clock, in
// whole seconds, moved on by a later record only: when it passes an open event's last record by
// more than ``timeout`` seconds, the event ends.  Only lines are held: audit_join.py reads them
// into fields when their event is ready.

#include "pyref.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using orvik::Ref;
using Bytes = std::string_view;

// ============================================================================ the record's start

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

struct Start {
    Bytes type;
    Bytes stamp;    // SECONDS.MS:SERIAL
    Bytes seconds;  // SECONDS, the whole ones
};

/// The type and stamp of a line that starts as an auditd record, "[node=NODE ]type=TYPE
/// msg=audit(S.MS:SERIAL):" followed by a blank or the end (mod_orvik_audit_record.log_line's
/// test); false for any other line.
bool record_start(Bytes line, Start& out) noexcept {
    size_t pos = 0;
    auto take = [&](Bytes text) noexcept {
        if (line.substr(pos, text.size()) != text) return false;
        pos += text.size();
        return true;
    };
    auto take_while = [&](auto&& is) noexcept {
        const size_t start = pos;
        while (pos < line.size() && is(line[pos])) ++pos;
        return pos > start;
    };
    if (take("node=")) {
        if (!take_while([](char c) noexcept { return !(c == ' ' || (c >= '\t' && c <= '\r')); }) || !take(" ")) {
            return false;
        }
    }
    if (!take("type=")) return false;
    const size_t type_at = pos;
    const auto is_type = [](char c) noexcept { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_'; };
    if (!take_while(is_type)) return false;
    out.type = line.substr(type_at, pos - type_at);
    if (!take(" msg=audit(")) return false;
    const size_t stamp_at = pos;
    if (!take_while(is_digit)) return false;
    out.seconds = line.substr(stamp_at, pos - stamp_at);
    if (!(take(".") && take_while(is_digit) && take(":") && take_while(is_digit))) return false;
    out.stamp = line.substr(stamp_at, pos - stamp_at);
    return take("):") && (pos == line.size() || line[pos] == ' ' || (pos + 1 == line.size() && line[pos] == '\n'));
}

/// The whole seconds of a stamp: syslog-ng's correlation keeps its time in whole seconds.
double whole_seconds(Bytes seconds) noexcept {
    double out = 0;
    for (char c : seconds) out = out * 10 + (c - '0');
    return out;
}

// ============================================================================ the join object

struct Event {
    std::vector<std::pair<Ref, Ref>> records;  // (number, line)
    double updated = 0;                        // the clock at its last record
    std::uint64_t opened = 0;
};

struct State {
    double timeout = 0;
    std::unordered_set<std::string> joined, ending;
    std::unordered_map<std::string, Event> open;
    std::uint64_t opened = 0;
    double now = -1e300;
    std::string second;
    std::string key;  // scratch: the stamp of the line being added
};

struct Join {
    PyObject_HEAD
    State* state;
};

Join* as_join(PyObject* self) noexcept { return reinterpret_cast<Join*>(self); }

/// (numbers, lines) of an ended event.
Ref event_item(Event& event) noexcept {
    const auto n = static_cast<Py_ssize_t>(event.records.size());
    Ref numbers = Ref::steal(PyTuple_New(n));
    Ref lines = Ref::steal(PyList_New(n));
    if (!numbers || !lines) return Ref();
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto& [number, line] = event.records[static_cast<size_t>(i)];
        PyTuple_SET_ITEM(numbers.get(), i, number.release());
        PyList_SET_ITEM(lines.get(), i, line.release());
    }
    return Ref::steal(PyTuple_Pack(2, numbers.get(), lines.get()));
}

/// Appends the open events ``keys`` name to ``ready``, oldest first, and forgets them.
bool end_events(State& st, std::vector<std::pair<std::uint64_t, std::string>>& keys, Ref& ready) {
    std::sort(keys.begin(), keys.end());
    for (auto& [opened, key] : keys) {
        auto found = st.open.find(key);
        Ref item = event_item(found->second);
        st.open.erase(found);
        if (!item) return false;
        if (!ready) ready = Ref::steal(PyList_New(0));
        if (!ready || PyList_Append(ready.get(), item.get()) < 0) return false;
    }
    return true;
}

/// Moves the records' clock on to ``seconds`` when they are later, as syslog-ng's correlation
/// moves its own on to a message's time, and ends the events it times out.
bool time_out(State& st, Bytes seconds, Ref& ready) {
    const double seen = whole_seconds(seconds);
    if (!(seen > st.now)) return true;
    st.now = seen;
    std::vector<std::pair<std::uint64_t, std::string>> expired;
    for (auto& [key, event] : st.open) {
        if (st.now - event.updated > st.timeout) expired.emplace_back(event.opened, key);
    }
    return expired.empty() || end_events(st, expired, ready);
}

[[gnu::noinline]] PyObject* error_arguments() noexcept {
    PyErr_SetString(PyExc_TypeError, "add() takes a bytes line and an int line number");
    return nullptr;
}

PyObject* add(State& st, PyObject* line_object, PyObject* number) {
    const Bytes line(PyBytes_AS_STRING(line_object), static_cast<size_t>(PyBytes_GET_SIZE(line_object)));
    Start start;
    if (!record_start(line, start)) return PyTuple_New(0);
    Ref ready;
    if (start.seconds != st.second) {
        st.second.assign(start.seconds);
        if (!time_out(st, start.seconds, ready)) return nullptr;
    }
    const bool joined = st.joined.count(std::string(start.type)) != 0;
    if (!joined) {
        Ref item = Ref::steal(PyTuple_Pack(2, number, line_object));
        if (!item) return nullptr;
        if (!ready) ready = Ref::steal(PyList_New(0));
        if (!ready || PyList_Append(ready.get(), item.get()) < 0) return nullptr;
        return ready.release();
    }
    st.key.assign(start.stamp);
    auto [at, fresh] = st.open.try_emplace(st.key);
    Event& event = at->second;
    if (fresh) event.opened = st.opened++;
    // A record re-arms its event's timeout from the clock as it stands.
    event.updated = st.now;
    event.records.emplace_back(Ref::borrow(number), Ref::borrow(line_object));
    if (st.ending.count(std::string(start.type)) != 0) {
        std::vector<std::pair<std::uint64_t, std::string>> ended{{event.opened, st.key}};
        if (!end_events(st, ended, ready)) return nullptr;
    }
    if (!ready) Py_RETURN_NONE;
    return ready.release();
}

PyObject* Join_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyBytes_Check(args[0]) || !PyLong_Check(args[1])) return error_arguments();
    try {
        return add(*as_join(self)->state, args[0], args[1]);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* Join_flush(PyObject* self, PyObject*) noexcept {
    State& st = *as_join(self)->state;
    try {
        std::vector<std::pair<std::uint64_t, std::string>> all;
        all.reserve(st.open.size());
        for (auto& [key, event] : st.open) all.emplace_back(event.opened, key);
        Ref ready = Ref::steal(PyList_New(0));
        if (!ready || !end_events(st, all, ready)) return nullptr;
        return ready.release();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* Join_get_open(PyObject* self, void*) noexcept {
    return PyLong_FromSize_t(as_join(self)->state->open.size());
}

/// The bytes of an iterable into a set.
bool read_types(PyObject* iterable, std::unordered_set<std::string>& out, const char* name) {
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    if (!iterator) return false;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyBytes_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "Join() argument '%s' must hold bytes, not %.200s", name,
                         Py_TYPE(item.get())->tp_name);
            return false;
        }
        out.emplace(PyBytes_AS_STRING(item.get()), static_cast<size_t>(PyBytes_GET_SIZE(item.get())));
    }
    return !PyErr_Occurred();
}

PyObject* Join_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"timeout", "joined", "ending", nullptr};
    double timeout = 0;
    PyObject* joined = nullptr;
    PyObject* ending = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dOO:Join", const_cast<char**>(keywords), &timeout, &joined,
                                     &ending)) {
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    try {
        auto* st = new State();
        as_join(self.get())->state = st;
        st->timeout = timeout;
        if (!read_types(joined, st->joined, "joined") || !read_types(ending, st->ending, "ending")) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return self.release();
}

void Join_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    delete as_join(self)->state;
    as_join(self)->state = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef Join_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Join_add)), METH_FASTCALL,
     "add(line, number, /): () for a line that is no record, None for a record held in its event, else the "
     "list of what is ready: (number, line) for a record that comes alone, (numbers, lines) for an event"},
    {"flush", Join_flush, METH_NOARGS, "flush(): every event still open, oldest first, as (numbers, lines)"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Join_getset[] = {
    {"open", Join_get_open, nullptr, "the events held open", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot Join_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Join_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Join_dealloc)},
    {Py_tp_methods, Join_methods},
    {Py_tp_getset, Join_getset},
    {Py_tp_doc, const_cast<char*>("Join(timeout, joined, ending)\n--\n\n"
                                  "Which lines of audit.log are one event, by their stamp.")},
    {0, nullptr},
};

PyType_Spec Join_spec = {
    "syslog_ng_mod_orvik.mod_orvik_audit_join.Join",
    sizeof(Join),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    Join_slots,
};

// ============================================================================ the module

int audit_join_exec(PyObject* module) noexcept {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &Join_spec, nullptr));
    if (!type) return -1;
    return PyModule_AddObjectRef(module, "Join", type.get());
}

PyModuleDef_Slot audit_join_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(audit_join_exec)},
    {0, nullptr},
};

PyModuleDef audit_join_def = {
    PyModuleDef_HEAD_INIT,
    "mod_orvik_audit_join",
    "Which lines of audit.log are one event, as the package's syslog-ng configuration groups them.",
    0,
    nullptr,
    audit_join_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_mod_orvik_audit_join() { return PyModuleDef_Init(&audit_join_def); }
