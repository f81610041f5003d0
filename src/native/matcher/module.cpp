// syslog_ng_mod_orvik.mod_orvik_matcher: the catalogue's events of one message type as matcher
// records, and the native base of the syslog-ng parser.
//
// In Python terms:
//
//     class Matcher:                       # immutable once built
//         def __init__(self, groups, prefix, pattern_factory=None, on_step_limit=None): ...
//         def match(self, fields, group) -> Match | None: ...    # the first matching event
//         def explain(self, fields, group) -> list[Verdict]: ... # every candidate, and why
//
//     class ParserBase:                     # parse() is the daemon's per-message call
//         def use(self, matcher, group_field, drop_unmatched=False): ...
//         def parse(self, msg) -> bool: ...
#include "matcher/matcher.hpp"

#include <initializer_list>
#include <utility>

namespace orvik::matcher {

namespace {

// One set per module object, so two loads of the module never share types. The state owns a strong
// reference to each: mod_exec fills them, mod_traverse reports them and mod_clear drops them.
struct ModuleState {
    PyTypeObject* matcher;
    PyTypeObject* match;
    PyTypeObject* verdict;
};

extern PyModuleDef matcher_def;

ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// ============================================================================ the Matcher object

/// Visits every object the tables hold: a searcher or a str subclass may refer back to us.
int visit_tables(const Tables& t, visitproc visit, void* arg) noexcept {
    // The shared part of both check kinds, ValueCheck and PatternCheck, which each have a label
    // and a name. Py_VISIT returns from the function it stands in, here the lambda, so every
    // caller has to pass a nonzero result on itself.
    auto visit_check = [&](const auto& c) noexcept -> int {
        Py_VISIT(c.label.get());
        Py_VISIT(c.name.get());
        return 0;
    };
    // One object may be visited several times, as when a dispatch key is also a check's name. That
    // is correct as long as each visit stands for a Ref of its own: the collector subtracts one
    // count per visit, so visiting more often than there are references would make a live object
    // look unreachable.
    for (const Dispatch& d : t.dispatch) {
        Py_VISIT(d.value_key.get());
        Py_VISIT(d.prefix_key.get());
    }
    for (const Event& e : t.events) {
        Py_VISIT(e.id.get());
        for (const ValueCheck& c : e.includes) {
            if (int r = visit_check(c)) return r;
        }
        for (const ValueCheck& c : e.excludes) {
            if (int r = visit_check(c)) return r;
        }
        // A searcher made by a Python factory is the likeliest way back to the Matcher, and the
        // bound search method refers to its searcher again, so both edges are reported.
        for (const PatternCheck& c : e.patterns) {
            if (int r = visit_check(c)) return r;
            Py_VISIT(c.pattern.get());
            Py_VISIT(c.searcher.get());
            Py_VISIT(c.search.get());
        }
        Py_VISIT(e.facility.get());
        Py_VISIT(e.severity.get());
    }
    Py_VISIT(t.on_step_limit.get());
    return 0;
}

// All the work happens in tp_new and the type has no tp_init, so calling __init__ again on a
// finished Matcher leaves its tables as they are. `groups` may be any object at this point, while
// `prefix` must be a str; the other three default to None.
PyObject* Matcher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"groups", "prefix", "pattern_factory", "on_step_limit", "translation", nullptr};
    PyObject* groups = nullptr;
    PyObject* prefix = nullptr;
    PyObject* factory = Py_None;
    PyObject* on_step_limit = Py_None;
    PyObject* translation = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OU|OOO:Matcher", const_cast<char**>(keywords), &groups, &prefix,
                                     &factory, &on_step_limit, &translation)) {
        return nullptr;
    }
    // Both callables are checked before the build starts, so a wrong argument is reported here by
    // name rather than from a call made later, which for on_step_limit could be while a message is
    // being matched.
    if (factory != Py_None && !PyCallable_Check(factory)) {
        PyErr_Format(PyExc_TypeError, "pattern_factory must be callable or None, not %.200s", Py_TYPE(factory)->tp_name);
        return nullptr;
    }
    if (on_step_limit != Py_None && !PyCallable_Check(on_step_limit)) {
        PyErr_Format(PyExc_TypeError, "on_step_limit must be callable or None, not %.200s",
                     Py_TYPE(on_step_limit)->tp_name);
        return nullptr;
    }
    // The tables are built before the object exists, so a failed build leaves no half-made
    // Matcher. Until the assignment below, this raw pointer is their only owner, which is why a
    // failed allocation has to delete them.
    Tables* tables = build_tables(groups, prefix, factory, on_step_limit, translation);
    if (!tables) return nullptr;
    // tp_alloc returns zeroed memory already tracked by the collector, so `tables` is null until
    // it is set and a traversal in between finds nothing to visit.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        delete tables;
        return nullptr;
    }
    as_matcher(self.get())->tables = tables;
    return give(std::move(self));
}

int Matcher_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // An instance of a heap type owns a reference to its type, so the type is reported even when
    // the tables are gone. Matcher_dealloc gives that reference back.
    Py_VISIT(Py_TYPE(self));
    const Tables* t = as_matcher(self)->tables;
    return t ? visit_tables(*t, visit, arg) : 0;
}

// Runs from the collector and again from Matcher_dealloc; the second run deletes a null pointer,
// which does nothing. A cleared Matcher can still be reached by a finaliser, so the readers of
// `tables` here accept null: match answers None, explain an empty list and the repr shows zero
// counts.
int Matcher_clear(PyObject* self) noexcept {
    // Detached first: a finaliser run by the release must find no half-freed tables.
    delete std::exchange(as_matcher(self)->tables, nullptr);
    return 0;
}

void Matcher_dealloc(PyObject* self) noexcept {
    // The type is read first because `self` is gone after tp_free, and released last because
    // tp_free is called through it.
    PyTypeObject* tp = Py_TYPE(self);
    // Untracked before anything is released: dropping the tables can run Python code and start a
    // collection, which must not traverse an object being torn down.
    PyObject_GC_UnTrack(self);
    Matcher_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* Matcher_repr(PyObject* self) noexcept {
    const Tables* t = as_matcher(self)->tables;
    const std::size_t groups = t ? t->groups.size() : 0;
    const std::size_t events = t ? t->events.size() : 0;
    return PyUnicode_FromFormat("<Matcher: %zu events in %zu groups>", events, groups);
}

// ---------------------------------------------------------------------------- results

[[gnu::cold, gnu::noinline]] PyObject* error_arguments(const char* name, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly 2 arguments (%zd given)", name, given);
    return nullptr;
}

/// The result types made at this module's exec, found from the Matcher's own type.
ModuleState* result_types(PyObject* matcher) noexcept {
    // Py_TYPE is exactly the type mod_exec made, since Matcher_spec does not allow subclassing.
    // Results therefore come from the same load as the Matcher, even when several loads are alive.
    return static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(matcher)));
}

// make_result takes a null as a failure, so a value that may rightly be absent becomes None first.
// An event with no facility gives Match.facility None, while a facility of 0 is a real object and
// stays 0.
Ref optional(const Ref& value) noexcept { return value ? value : Ref::borrow(Py_None); }

/// A structure sequence filled from owned references; null if any is missing.
Ref make_result(PyTypeObject* type, std::initializer_list<Ref> values) noexcept {
    // Callers pass freshly made values without checking them one by one. A null among them ends
    // here, with the error its maker set still pending.
    for (const Ref& v : values) {
        if (!v) return {};
    }
    Ref result = Ref::steal(PyStructSequence_New(type));
    if (!result) return {};
    Py_ssize_t i = 0;
    // SetItem takes over a reference, but the elements of an initializer_list are const and cannot
    // be moved from, so each slot gets a new one.
    for (const Ref& v : values) PyStructSequence_SetItem(result.get(), i++, Py_NewRef(v.get()));
    return result;
}

// The order of the four values must follow match_fields, since make_result fills slots by
// position.
Ref match_result(PyTypeObject* type, const Event& e) noexcept {
    Ref fields = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(e.fields.size())));
    if (!fields) return {};
    Py_ssize_t i = 0;
    for (const auto& [key, value] : e.fields) {
        PyObject* pair = PyTuple_Pack(2, key.get(), value.get());
        if (!pair) return {};
        // The tuple takes over `pair`. If a later pair fails, the slots not yet filled are null,
        // which releasing a tuple allows.
        PyTuple_SET_ITEM(fields.get(), i++, pair);
    }
    return make_result(type, {e.id, fields, optional(e.facility), optional(e.severity)});
}

/// The values a value check stands for: its bytes, and its decoded forms holding U+FFFD.
Ref expected_values(const ValueCheck& c) noexcept {
    // Usually the check's own frozenset is handed out without a copy, which is fine because it
    // cannot be changed. Otherwise bytes and str are merged: one exact value and one decoded value
    // give a set of two, because bytes and str never compare equal.
    if (!c.decoded) return c.exact;
    Ref all = Ref::steal(PySet_New(c.exact.get()));
    // A failed PySet_New leaves `iter` null as well, so the one test below covers both failures.
    Ref iter = all ? Ref::steal(PyObject_GetIter(c.decoded.get())) : Ref();
    if (!iter) return {};
    while (Ref text = Ref::steal(PyIter_Next(iter.get()))) {
        if (PySet_Add(all.get(), text.get()) < 0) return {};
    }
    // PyIter_Next returns null both at the end and on an error, and only the pending exception
    // tells them apart.
    return PyErr_Occurred() ? Ref() : Ref::steal(PyFrozenSet_New(all.get()));
}

// Turns an Outcome into seven values in the order of verdict_fields. For a match, the four that
// describe a failing check are None and the step-limit flag is False.
Ref verdict(PyTypeObject* type, const Event& e, const Outcome& out) noexcept {
    Ref none = Ref::borrow(Py_None);
    if (out.step == Step::matched) {
        return make_result(type, {e.id, Ref::borrow(Py_True), none, none, none, none, Ref::borrow(Py_False)});
    }
    const char* condition = out.step == Step::include   ? "filter-values"
                            : out.step == Step::exclude ? "exclude-values"
                                                        : "filter-regular-expressions";
    Ref label;
    Ref expected;
    // `out.index` counts within the list its step names, so the step must be looked at first:
    // index 1 with Step::exclude means e.excludes[1], not the second check of the event.
    if (out.step == Step::pattern) {
        const PatternCheck& c = e.patterns[out.index];
        label = c.label;
        expected = c.pattern;
    } else {
        const ValueCheck& c = (out.step == Step::include ? e.includes : e.excludes)[out.index];
        label = c.label;
        expected = expected_values(c);
    }
    return make_result(type, {e.id, Ref::borrow(Py_False), Ref::steal(PyUnicode_FromString(condition)), label,
                              expected, out.seen, Ref::borrow(out.bound_hit ? Py_True : Py_False)});
}

// ---------------------------------------------------------------------------- methods

/// The candidate events for a group value (null: none), with `error` set on failure.
const std::vector<std::uint32_t>* candidates(PyObject* self, PyObject* group, bool& error) noexcept {
    // A cleared Matcher looks like an unknown group: null with `error` left false, so callers
    // raise nothing.
    const Tables* t = as_matcher(self)->tables;
    return t ? group_events(*t, group, error) : nullptr;
}

PyObject* Matcher_match_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) return error_arguments("match", nargs);
    // `members` and `e` point into the tables, and reading the mapping or calling a searcher can
    // run Python code. This reference keeps the Matcher, and so the tables, alive until the result
    // is built.
    Ref keep = Ref::borrow(self);
    bool error = false;
    const std::vector<std::uint32_t>* members = candidates(self, args[1], error);
    if (error) return nullptr;
    if (!members) Py_RETURN_NONE;
    Tables& t = *as_matcher(self)->tables;
    // Lives for this call only, so values read from one mapping never reach the next.
    // Source::mapping makes a missing key read as b"" instead of failing.
    Reads reads{args[0], Source::mapping};
    Event* e = nullptr;
    const int matched = first_match(t, *members, reads, e);
    if (matched < 0) return nullptr;
    if (matched) return give(match_result(result_types(self)->match, *e));
    Py_RETURN_NONE;
}

// Unlike match, this goes through every member of the group and skips the dispatch, so events that
// dispatch would rule out also get a verdict with their failing check. Its cost grows with the
// size of the group.
PyObject* Matcher_explain_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) return error_arguments("explain", nargs);
    Ref keep = Ref::borrow(self);
    bool error = false;
    const std::vector<std::uint32_t>* members = candidates(self, args[1], error);
    // Three cases meet here: an error leaves the list null and so returns null, an unknown group
    // returns the empty list, and a known group goes on to be filled.
    Ref list = error ? Ref() : Ref::steal(PyList_New(0));
    if (!list || !members) return give(std::move(list));
    Tables& t = *as_matcher(self)->tables;
    // Shared by all events of the loop, so a field that many of them check is read from the
    // mapping once while it has a place among the entries.
    Reads reads{args[0], Source::mapping};
    for (std::uint32_t index : *members) {
        // Fresh for each event, so the value seen or the bound hit for one cannot show up in the
        // verdict of the next.
        Outcome out;
        if (evaluate(t, t.events[index], reads, out) < 0) return nullptr;
        Ref one = verdict(result_types(self)->verdict, t.events[index], out);
        if (!one || PyList_Append(list.get(), one.get()) < 0) return nullptr;
    }
    return give(std::move(list));
}

// METH_FASTCALL passes a plain argument array and its length, with no count check by the
// interpreter, so each function checks for exactly two. The flag has to agree with the real
// signature, because the casts hide a mismatch from the compiler.
PyMethodDef Matcher_methods[] = {
    {"match", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Matcher_match_impl)), METH_FASTCALL,
     PyDoc_STR("match($self, fields, group, /)\n--\n\n"
               "The first event of the group that the fields (field name -> bytes; a missing field is b\"\")\n"
               "match, as a Match, or None. The same matching as the parser's.")},
    {"explain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Matcher_explain_impl)), METH_FASTCALL,
     PyDoc_STR("explain($self, fields, group, /)\n--\n\n"
               "A Verdict for every event of the group, in order: that it matched, or the first check that\n"
               "failed (condition, field, expected values or pattern, value seen).")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot Matcher_slots[] = {
    {Py_tp_doc, const_cast<char*>(PyDoc_STR(
                    "Matcher(groups, prefix, pattern_factory=None, on_step_limit=None, translation=None)\n--\n\n"
                    "Matcher records for the groups get_event_groups returned for one message type; immutable.\n"
                    "pattern_factory(pattern) is called once per pattern and must give an object whose\n"
                    "search(subject) answers True, False or None (no answer within its bound); without it\n"
                    "re searches. on_step_limit(event, field, searcher) is called the first time a pattern\n"
                    "gives no answer. translation (field, selector, tables): every check reads the field\n"
                    "through tables[value of selector] (bytes to bytes; b\"\" for a value it lacks), or as\n"
                    "it is when tables holds no table for the selector's value."))},
    {Py_tp_new, reinterpret_cast<void*>(Matcher_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Matcher_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(Matcher_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Matcher_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(Matcher_repr)},
    {Py_tp_methods, Matcher_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass Matcher, which result_types and
// is_matcher rely on. Py_TPFLAGS_HAVE_GC requires the traverse slot above, and the immutable flag
// stops attributes being set on the type.
PyType_Spec Matcher_spec = {
    "syslog_ng_mod_orvik.mod_orvik_matcher.Matcher",
    sizeof(Matcher),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    Matcher_slots,
};

// ---------------------------------------------------------------------------- result types

PyStructSequence_Field match_fields[] = {
    {"event", "the event id"},
    {"fields", "the (field, value) pairs the parser sets, as bytes"},
    {"facility", "the event's facility code, or None: the message's own stays"},
    {"severity", "the event's severity code, or None: the message's own stays"},
    {nullptr, nullptr},
};
// The last number is how many fields show up when the result is used as a tuple. Here it is all
// four, so adding a field means changing this count, match_fields and match_result together.
PyStructSequence_Desc match_desc = {"syslog_ng_mod_orvik.mod_orvik_matcher.Match",
                                    "The event a message matches, and what the parser sets.", match_fields, 4};

PyStructSequence_Field verdict_fields[] = {
    {"event", "the event id"},
    {"matched", "whether every check of the event passed"},
    {"condition", "the failing check's key: filter-values, exclude-values or filter-regular-expressions"},
    {"field", "the failing check's field name"},
    {"expected", "its values (bytes; str for those holding U+FFFD) or its pattern"},
    {"seen", "the field's value (b\"\" when missing)"},
    {"step_limit_hit", "the pattern gave no answer within its bound"},
    {nullptr, nullptr},
};
// All seven fields are part of the tuple, in the order verdict() fills them.
PyStructSequence_Desc verdict_desc = {"syslog_ng_mod_orvik.mod_orvik_matcher.Verdict",
                                      "One candidate event of a group: matched, or the first check that failed.",
                                      verdict_fields, 7};

// ============================================================================ the module

int mod_exec(PyObject* module) noexcept {
    // Runs once per module object on zeroed state. A failure may return at any point: types
    // already stored stay owned by the state and are released with the module, and those not yet
    // made are null.
    ModuleState* state = state_of(module);
    state->match = PyStructSequence_NewType(&match_desc);
    state->verdict = PyStructSequence_NewType(&verdict_desc);
    if (!state->match || !state->verdict) return -1;
    // Creating the type from the module ties the two together; PyType_GetModuleState in
    // result_types and PyType_GetModuleByDef in is_matcher fail on a type made without one.
    Ref matcher = Ref::steal(PyType_FromModuleAndSpec(module, &Matcher_spec, nullptr));
    if (!matcher) return -1;
    // The state needs a reference of its own, because the local Ref gives its one up when this
    // function returns.
    state->matcher = reinterpret_cast<PyTypeObject*>(Py_NewRef(matcher.get()));
    Ref parser = Ref::steal(parser_base_type(module));
    if (!parser) return -1;
    // AddObjectRef takes a new reference and leaves the caller's alone, so the Refs and the state
    // keep theirs whether or not this succeeds.
    if (PyModule_AddObjectRef(module, "Matcher", matcher.get()) < 0 ||
        PyModule_AddObjectRef(module, "ParserBase", parser.get()) < 0 ||
        PyModule_AddObjectRef(module, "Match", reinterpret_cast<PyObject*>(state->match)) < 0 ||
        PyModule_AddObjectRef(module, "Verdict", reinterpret_cast<PyObject*>(state->verdict)) < 0 ||
        PyModule_AddIntConstant(module, "FIELD_NAME_LIMIT", field_name_limit) < 0) {
        return -1;
    }
    return 0;
}

int mod_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* state = state_of(module);
    if (!state) return 0;
    Py_VISIT(state->matcher);
    Py_VISIT(state->match);
    Py_VISIT(state->verdict);
    return 0;
}

// Py_CLEAR nulls each pointer before releasing it, so mod_free can run this again after the
// collector has, without a second release.
int mod_clear(PyObject* module) noexcept {
    ModuleState* state = state_of(module);
    if (!state) return 0;
    Py_CLEAR(state->matcher);
    Py_CLEAR(state->match);
    Py_CLEAR(state->verdict);
    return 0;
}

void mod_free(void* module) noexcept { mod_clear(static_cast<PyObject*>(module)); }

// With no create slot the interpreter makes a plain module object, then calls mod_exec on it.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(mod_exec)},
    {0, nullptr},
};

// The positive state size gives each module object its own ModuleState, and the null after it
// means that there are no module-level functions.
PyModuleDef matcher_def = {
    PyModuleDef_HEAD_INIT,
    "mod_orvik_matcher",
    PyDoc_STR("Matcher records of the catalogue's events, and the native base of the syslog-ng parser."),
    sizeof(ModuleState),
    nullptr,
    module_slots,
    mod_traverse,
    mod_clear,
    mod_free,
};

}  // namespace

bool is_matcher(PyObject* obj) noexcept {
    // Any load's Matcher type was made for a module of this one definition, whose state names it.
    PyTypeObject* type = Py_TYPE(obj);
    // PyType_GetModuleByDef expects a heap type, so static types such as int or str are turned
    // away first.
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return false;
    PyObject* module = PyType_GetModuleByDef(type, &matcher_def);
    // Finding no module is the normal answer for an unrelated class. The lookup raises TypeError
    // for it, which is cleared because this function only answers yes or no.
    if (!module) {
        PyErr_Clear();
        return false;
    }
    // Other types tied to such a module, or classes derived from them, get this far too; only
    // identity with the Matcher type in that module's state settles it.
    return state_of(module)->matcher == type;
}

}  // namespace orvik::matcher

// Returns the definition rather than a finished module: the import system then creates the module
// and runs its exec slot, separately for each load.
PyMODINIT_FUNC PyInit_mod_orvik_matcher() { return PyModuleDef_Init(&orvik::matcher::matcher_def); }
