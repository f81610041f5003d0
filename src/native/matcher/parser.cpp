// ParserBase: the native half of syslog_ng_mod_orvik.parser.OrvikEventParser.
//
// syslog-ng calls `parse(msg)` for every message, from any of its worker threads, and a fresh
// thread state per call makes the first Python frame on it costly; so parse is a C method and
// runs no Python frame of its own. The Python subclass keeps init and deinit, and hands the
// matcher, group field and drop flag over with `use`, all three at once.
#include "matcher/matcher.hpp"

#include <utility>

namespace orvik::matcher {
namespace {

struct Parser {
    PyObject_HEAD
    Ref matcher;      // a Matcher, or null: nothing matches
    Ref group_field;  // bytes
    bool drop;        // an unmatched message is dropped
};

Parser* as_parser(PyObject* self) noexcept { return reinterpret_cast<Parser*>(self); }

[[gnu::cold, gnu::noinline]] PyObject* error_long_group_field(PyObject* field, Py_ssize_t size) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "group-field %R is %zd bytes long; syslog-ng holds no field name longer than %zd", field, size,
                 field_name_limit);
    return nullptr;
}

PyObject* ParserBase_new(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) noexcept {
    Ref field = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!field) return nullptr;
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    Parser* p = as_parser(self.get());
    p->group_field = std::move(field);
    p->drop = false;
    return give(std::move(self));
}

int ParserBase_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_parser(self)->matcher.get());
    return 0;
}

int ParserBase_clear(PyObject* self) noexcept {
    as_parser(self)->matcher.reset();
    return 0;
}

void ParserBase_dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    ParserBase_clear(self);
    as_parser(self)->group_field.reset();
    tp->tp_free(self);
    Py_DECREF(tp);
}

// ---------------------------------------------------------------------------- methods

// syslog-ng 3.38 wraps each call in PyGILState_Ensure/Release on worker threads that keep no
// thread state, so every message would create and destroy one. One more Ensure, made on a thread's
// first parse and released when the thread ends, keeps its thread state for the thread's life; the
// daemon's Release then only gives the lock back.
class KeptThreadState {
public:
    void keep() noexcept {
        if (tried_) [[likely]] return;
        tried_ = true;
        kept_ = PyGILState_GetThisThreadState();
        if (kept_) PyGILState_Ensure();  // the lock is held here: this only counts one more user
    }
    ~KeptThreadState() {
        // Gone already when the thread's owner (the threading module, finalisation) deleted it.
        if (!kept_ || !Py_IsInitialized() || PyGILState_GetThisThreadState() != kept_) return;
        const PyGILState_STATE taken = PyGILState_Ensure();
        PyGILState_Release(PyGILState_LOCKED);  // ours: the count drops back
        PyGILState_Release(taken);              // the last one: deletes the thread state
    }

private:
    bool tried_ = false;
    PyThreadState* kept_ = nullptr;
};

void keep_thread_state() noexcept {
    static thread_local KeptThreadState state;
    state.keep();
}

PyObject* ParserBase_parse(PyObject* self, PyObject* msg) noexcept {
    keep_thread_state();
    Parser* p = as_parser(self);
    // Taken together and held: a reload on another thread swaps all three, never part of them.
    Ref matcher = p->matcher;
    Ref field = p->group_field;
    const bool drop = p->drop;
    if (!matcher) return PyBool_FromLong(!drop);
    return parse_message(matcher.get(), msg, field.get(), drop);
}

PyObject* ParserBase_use(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"matcher", "group_field", "drop_unmatched", nullptr};
    PyObject* matcher = nullptr;
    PyObject* field = nullptr;
    int drop = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:use", const_cast<char**>(keywords), &matcher, &field,
                                     &drop)) {
        return nullptr;
    }
    if (matcher != Py_None && !is_matcher(matcher)) {
        PyErr_Format(PyExc_TypeError, "use() argument 'matcher' must be Matcher or None, not %.200s",
                     Py_TYPE(matcher)->tp_name);
        return nullptr;
    }
    Ref raw;
    if (PyUnicode_Check(field)) {
        raw = Ref::steal(PyUnicode_AsUTF8String(field));
    } else if (PyBytes_Check(field)) {
        raw = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(field), PyBytes_GET_SIZE(field)));
    } else {
        PyErr_Format(PyExc_TypeError, "use() argument 'group_field' must be str or bytes, not %.200s",
                     Py_TYPE(field)->tp_name);
        return nullptr;
    }
    if (!raw) return nullptr;
    if (PyBytes_GET_SIZE(raw.get()) > field_name_limit) {
        return error_long_group_field(field, PyBytes_GET_SIZE(raw.get()));
    }
    Parser* p = as_parser(self);
    // All three are stored before the old ones go: their release may run other code.
    Ref old_matcher = std::exchange(p->matcher, matcher == Py_None ? Ref() : Ref::borrow(matcher));
    Ref old_field = std::exchange(p->group_field, std::move(raw));
    p->drop = drop != 0;
    Py_RETURN_NONE;
}

PyObject* ParserBase_get_matcher(PyObject* self, void*) noexcept {
    const Ref& m = as_parser(self)->matcher;
    return Py_NewRef(m ? m.get() : Py_None);
}

PyObject* ParserBase_get_group_field(PyObject* self, void*) noexcept {
    return Py_NewRef(as_parser(self)->group_field.get());
}

PyObject* ParserBase_get_drop(PyObject* self, void*) noexcept { return PyBool_FromLong(as_parser(self)->drop); }

PyMethodDef ParserBase_methods[] = {
    {"parse", ParserBase_parse, METH_O,
     PyDoc_STR("parse($self, msg, /)\n--\n\n"
               "Tags msg with the first event of its group that it matches (fields through msg[key] and\n"
               "msg[key] = value, the priority through msg.set_pri). False only for an unmatched message\n"
               "when unmatched ones are dropped.")},
    {"use", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ParserBase_use)), METH_VARARGS | METH_KEYWORDS,
     PyDoc_STR("use($self, matcher, group_field, drop_unmatched=False)\n--\n\n"
               "Match with matcher (None: nothing matches) on the group field from the next parse on.")},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ParserBase_getset[] = {
    {"matcher", ParserBase_get_matcher, nullptr, PyDoc_STR("The Matcher in use, or None."), nullptr},
    {"group_field", ParserBase_get_group_field, nullptr, PyDoc_STR("The group field's name, as bytes."), nullptr},
    {"drop_unmatched", ParserBase_get_drop, nullptr, PyDoc_STR("Whether unmatched messages are dropped."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ParserBase_slots[] = {
    {Py_tp_doc, const_cast<char*>(PyDoc_STR(
                    "ParserBase()\n--\n\n"
                    "The native base of the syslog-ng parser: parse() runs in C; a subclass provides init()."))},
    {Py_tp_new, reinterpret_cast<void*>(ParserBase_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ParserBase_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ParserBase_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ParserBase_clear)},
    {Py_tp_methods, ParserBase_methods},
    {Py_tp_getset, ParserBase_getset},
    {0, nullptr},
};

PyType_Spec ParserBase_spec = {
    "syslog_ng_mod_orvik.mod_orvik_matcher.ParserBase",
    sizeof(Parser),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE,
    ParserBase_slots,
};

}  // namespace

PyObject* parser_base_type(PyObject* module) noexcept {
    return PyType_FromModuleAndSpec(module, &ParserBase_spec, nullptr);
}

}  // namespace orvik::matcher
