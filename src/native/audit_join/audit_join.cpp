// Module syslog_ng_mod_orvik.mod_orvik_audit_join: which lines of audit.log are one event, as the
// package's syslog-ng configuration groups them, for readers with an end of input.
//
// In Python terms:
//
//     class Join:
//         def __init__(self, joined: Iterable[bytes], ending: Iterable[bytes], limit: int): ...
//         def add(self, line: bytes, number: int):
//             # () when the line does not start as a record; None when it is held in its event;
//             # else the list of what is ready, in order: (number, line) for a record that comes
//             # alone, (numbers, lines) for an event that ended
//         def flush(self) -> list[tuple[tuple[int, ...], list[bytes]]]:   # every open event, oldest first
//
// A record of a type in ``joined`` is held under its node and its stamp "SECONDS.MS:SERIAL" (one
// reader, one host); one of a type in ``ending``, or the ``limit``-th record, ends its event,
// and a later record of the same stamp starts another.  Only lines are held: audit_join.py reads
// them into fields when their event is ready.

#include "common/audit_record_start.hpp"
#include "common/pyref.hpp"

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
using orvik::audit::Start;
using orvik::audit::record_start;

// ============================================================================ the join object

struct Event {
    std::vector<std::pair<Ref, Ref>> records;  // (number, line)
    std::uint64_t opened = 0;
};

struct State {
    size_t limit = 0;
    std::unordered_set<std::string> joined, ending;
    std::unordered_map<std::string, Event> open;  // by node and stamp
    std::uint64_t opened = 0;
    std::string key;  // scratch: the key of the line being added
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

using Open = std::unordered_map<std::string, Event>;

/// Appends the open event at ``found`` to ``ready`` and forgets it.
bool end_event(State& st, Open::iterator found, Ref& ready) noexcept {
    Ref item = event_item(found->second);
    st.open.erase(found);
    if (!item) return false;
    if (!ready) ready = Ref::steal(PyList_New(0));
    return ready && PyList_Append(ready.get(), item.get()) == 0;
}

[[gnu::noinline]] PyObject* error_arguments() noexcept {
    PyErr_SetString(PyExc_TypeError, "add() takes a bytes line and an int line number");
    return nullptr;
}

PyObject* add(State& st, PyObject* line_object, PyObject* number) {
    const Bytes line(PyBytes_AS_STRING(line_object), static_cast<size_t>(PyBytes_GET_SIZE(line_object)));
    Start start;
    if (!record_start(line, start)) return PyTuple_New(0);
    const std::string type(start.type);
    if (st.joined.count(type) == 0) {
        Ref item = Ref::steal(PyTuple_Pack(2, number, line_object));
        Ref ready = Ref::steal(PyList_New(1));
        if (!item || !ready) return nullptr;
        PyList_SET_ITEM(ready.get(), 0, item.release());
        return ready.release();
    }
    st.key.assign(start.node);
    st.key += ' ';
    st.key.append(start.stamp);
    auto [at, fresh] = st.open.try_emplace(st.key);
    Event& event = at->second;
    if (fresh) event.opened = st.opened++;
    event.records.emplace_back(Ref::borrow(number), Ref::borrow(line_object));
    if (st.ending.count(type) == 0 && event.records.size() < st.limit) Py_RETURN_NONE;
    Ref ready;
    if (!end_event(st, at, ready)) return nullptr;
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
        std::sort(all.begin(), all.end());
        Ref ready = Ref::steal(PyList_New(0));
        if (!ready) return nullptr;
        for (auto& [opened, key] : all) {
            if (!end_event(st, st.open.find(key), ready)) return nullptr;
        }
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
    static const char* keywords[] = {"joined", "ending", "limit", nullptr};
    PyObject* joined = nullptr;
    PyObject* ending = nullptr;
    Py_ssize_t limit = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOn:Join", const_cast<char**>(keywords), &joined, &ending,
                                     &limit)) {
        return nullptr;
    }
    if (limit < 1) {
        PyErr_SetString(PyExc_ValueError, "Join() argument 'limit' must be at least 1");
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    try {
        auto* st = new State();
        as_join(self.get())->state = st;
        st->limit = static_cast<size_t>(limit);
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
    {Py_tp_doc, const_cast<char*>("Join(joined, ending, limit)\n--\n\n"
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
