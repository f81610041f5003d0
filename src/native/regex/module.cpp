// Module syslog_ng_mod_orvik.mod_orvik_regex: re.search's answer in a bounded number of steps.
//
// In Python terms:
//
//     class BoundedPattern:
//         def __init__(self, pattern: re.Pattern, step_limit=DEFAULT_STEP_LIMIT): ...
//         def search(self, subject) -> bool | None:
//             # re.search(...) is not None, or None when the step bound was hit; a pattern the
//             # engine cannot run (bounded False, fallback_reason says why) is left to re itself;
//             # one too large for it raises PatternTooLarge (a ValueError)
//
//     def backtracking_risk(pattern) -> str | None: ...   # why the expression may backtrack badly

#include "common/boundary.hpp"
#include "common/pyref.hpp"
#include "regex/matcher.hpp"
#include "regex/parser.hpp"
#include "regex/probe.hpp"
#include "regex/program.hpp"
#include "regex/risk.hpp"

#include <structmember.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using orvik::Ref;
namespace rx = orvik::regex;

// `^(a+)+$` on a 50 kB field is refused after these steps in about 4.5 ms on a current x86-64
// core (bench/regex_bench.py measures it), room under 10 ms for a slower or busy machine; the
// packaged expressions need under 0.5% of it on 4 kB messages.
constexpr unsigned long long kDefaultStepLimit = 2'000'000;
// Longer subjects are matched with the interpreter's lock released.
constexpr std::size_t kReleaseLockAbove = 16384;

// Two owned references and the case rules, all filled by regex_exec while the module is being
// imported. BoundedPattern_new and mod_backtracking_risk read them through state_of, so they must
// be in place before either is callable. The two object pointers are visited by regex_traverse and
// dropped by regex_clear.
struct ModuleState {
    PyObject* pattern_type;    // re.Pattern
    PyObject* too_large;       // PatternTooLarge
    rx::WideCaseRules rules;   // the running re's, asked at import
};

// Declared ahead of its definition because BoundedPattern_new needs its address to find the
// module, while the definition at the end needs the functions and slots that come in between.
extern PyModuleDef regex_def;

// PyModule_GetState gives null for a module whose state is not allocated yet, which is why
// regex_traverse and regex_clear test the result.
ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

// ============================================================================ the pattern object

struct BoundedPattern {
    // The object header has to come first: as_bp turns a PyObject pointer into a BoundedPattern
    // pointer by a plain cast.
    PyObject_HEAD
    PyObject* pattern;          // the re.Pattern
    // BoundedPattern_new sets this exactly when program is null, so one of the two is null and the
    // other is not for as long as the object is in use.
    PyObject* fallback_reason;  // str when re answers, else null
    PyObject* name_search;      // "search", for the calls into re
    // Owned through a raw pointer, since tp_alloc hands out zeroed memory and runs no C++
    // constructor; BoundedPattern_dealloc deletes it.
    rx::Program* program;       // null when re answers
    unsigned long long step_limit;
    bool is_text;
};

BoundedPattern* as_bp(PyObject* self) noexcept { return reinterpret_cast<BoundedPattern*>(self); }

// ---------------------------------------------------------------------------- cold helpers

[[gnu::cold, gnu::noinline]] PyObject* error_subject(const BoundedPattern* bp, PyObject* subject) noexcept {
    // A str gets here only when the pattern is bytes, and a buffer object only when the pattern is
    // text, because BoundedPattern_search handles the matching pairs itself. The null returned
    // lets a caller write "return error_subject(...)".
    if (PyUnicode_Check(subject)) {
        PyErr_SetString(PyExc_TypeError, "cannot use a bytes pattern on a string-like object");
    } else if (PyObject_CheckBuffer(subject)) {
        if (bp->is_text) {
            PyErr_SetString(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
        }
    } else {
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(subject)->tp_name);
    }
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* error_pattern_type(PyObject* pattern) noexcept {
    PyErr_Format(PyExc_TypeError, "BoundedPattern() argument 'pattern' must be re.Pattern, not %.200s",
                 Py_TYPE(pattern)->tp_name);
    return nullptr;
}

/// The pattern's text as code points (a bytes pattern's bytes); false with an error set.
bool pattern_text(PyObject* text, std::vector<std::uint32_t>& out, bool& is_text) noexcept {
    if (PyUnicode_Check(text)) {
        is_text = true;
        // A separate 4-byte copy whatever width the str is stored in; it comes from Python's
        // allocator, so both the normal path and the catch below must free it.
        Py_UCS4* copy = PyUnicode_AsUCS4Copy(text);
        if (!copy) return false;
        Py_ssize_t n = PyUnicode_GetLength(text);
        // The function is noexcept, so a bad_alloc from the vector that got out would end the
        // process; it is turned into MemoryError here.
        try {
            out.assign(copy, copy + n);
        } catch (...) {
            PyMem_Free(copy);
            PyErr_NoMemory();
            return false;
        }
        PyMem_Free(copy);
        return true;
    }
    if (PyBytes_Check(text)) {
        is_text = false;
        // Read as unsigned so that byte 0xFF widens to 255; through a signed char it would become
        // 4294967295.
        auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(text));
        try {
            out.assign(data, data + PyBytes_GET_SIZE(text));
        } catch (...) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    PyErr_Format(PyExc_TypeError, "a pattern's text must be str or bytes, not %.200s", Py_TYPE(text)->tp_name);
    return false;
}

/// The text and flags of a compiled pattern.
bool pattern_source(PyObject* pattern, std::vector<std::uint32_t>& text, bool& is_text, std::uint32_t& flags) noexcept {
    Ref source = Ref::steal(PyObject_GetAttrString(pattern, "pattern"));
    if (!source) return false;
    Ref flag_obj = Ref::steal(PyObject_GetAttrString(pattern, "flags"));
    if (!flag_obj) return false;
    unsigned long value = PyLong_AsUnsignedLong(flag_obj.get());
    // All bits set is both a possible value and the error signal of PyLong_AsUnsignedLong, so the
    // pending exception decides which one it is.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    flags = static_cast<std::uint32_t>(value);
    return pattern_text(source.get(), text, is_text);
}

// On failure the Ref is empty with a Python error set; mod_backtracking_risk passes that on, as
// release() then gives the null that signals the exception.
Ref u32_to_str(const std::u32string& s) noexcept {
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size())));
}

// ---------------------------------------------------------------------------- slots

PyObject* BoundedPattern_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    static const char* kwlist[] = {"pattern", "step_limit", nullptr};
    PyObject* pattern = nullptr;
    // Parsed as a signed number so that -1 can be refused below with ValueError instead of
    // wrapping to a huge limit. Zero is accepted.
    long long step_limit = static_cast<long long>(kDefaultStepLimit);
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|L:BoundedPattern", const_cast<char**>(kwlist), &pattern,
                                     &step_limit)) {
        return nullptr;
    }
    if (step_limit < 0) {
        PyErr_SetString(PyExc_ValueError, "step_limit must not be negative");
        return nullptr;
    }
    // tp_new receives the type and not the module, so the module and its state are looked up
    // through the type that regex_exec bound to it.
    PyObject* module = PyType_GetModuleByDef(type, &regex_def);
    if (!module) return nullptr;
    // The answer has three values: negative means the check itself raised, zero means another
    // type, which gets its own message.
    int is = PyObject_IsInstance(pattern, state_of(module)->pattern_type);
    if (is < 0) return nullptr;
    if (!is) return error_pattern_type(pattern);

    std::vector<std::uint32_t> text;
    bool is_text = true;
    std::uint32_t flags = 0;
    if (!pattern_source(pattern, text, is_text, flags)) return nullptr;

    std::unique_ptr<rx::Program> program;
    std::string reason;
    bool too_large = false;
    try {
        // Three outcomes follow: a program to run, a reason to leave the pattern to re, or
        // too_large. An unread syntax skips compile and gives the reason at once, program staying
        // null.
        rx::ParseResult parsed = rx::parse(text, is_text, flags);
        if (parsed.error) {
            reason = "a syntax the engine does not read (" + *parsed.error + ")";
        } else {
            rx::CompileResult compiled = rx::compile(parsed.seq, flags, state_of(module)->rules);
            program = std::move(compiled.program);
            reason = std::move(compiled.reason);
            too_large = compiled.too_large;
        }
    } catch (...) {
        orvik::set_error_from_exception();
        return nullptr;
    }
    // re would search it without any bound: refused rather than left to re
    if (too_large) {
        PyErr_Format(state_of(module)->too_large, "too large for the bounded matcher: %s", reason.c_str());
        return nullptr;
    }
    // Each step that can fail comes before the object exists. Until the hand-over below, the Ref
    // and unique_ptr locals own everything, so an early return frees it.
    Ref name_search = orvik::intern("search");
    if (!name_search) return nullptr;
    Ref why;
    if (!program) {
        why = Ref::steal(PyUnicode_FromStringAndSize(reason.data(), static_cast<Py_ssize_t>(reason.size())));
        if (!why) return nullptr;
    }
    // tp_alloc returns zeroed memory, so a traversal that meets the object before the fields are
    // set sees null pointers, which Py_VISIT skips.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    BoundedPattern* bp = as_bp(self.get());
    // The caller's pattern is borrowed and needs a new reference, while the fields after it take
    // over what the locals own. Nothing from here to the return can fail.
    bp->pattern = Py_NewRef(pattern);
    bp->fallback_reason = why.release();
    bp->name_search = name_search.release();
    bp->program = program.release();
    bp->step_limit = static_cast<unsigned long long>(step_limit);
    bp->is_text = is_text;
    return self.release();
}

// An instance of a heap type holds a reference to its type, so the type is visited along with the
// pattern. The two strings are left out because a str refers to no other object and cannot close a
// cycle.
int BoundedPattern_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_bp(self)->pattern);
    return 0;
}

// Leaves program alone, so a cleared object that is still reachable can go on answering from it;
// BoundedPattern_search tests for the null pattern only where re would be called.
int BoundedPattern_clear(PyObject* self) noexcept {
    Py_CLEAR(as_bp(self)->pattern);
    return 0;
}

void BoundedPattern_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before any field is dropped, so that a collection started by one of the releases
    // below does not traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    BoundedPattern* bp = as_bp(self);
    BoundedPattern_clear(self);
    Py_CLEAR(bp->fallback_reason);
    Py_CLEAR(bp->name_search);
    delete bp->program;
    bp->program = nullptr;
    type->tp_free(self);
    // The instance's reference to its heap type goes last, because tp_free is reached through that
    // type; hence the copy of Py_TYPE taken at the top.
    Py_DECREF(type);
}

PyObject* BoundedPattern_repr(PyObject* self) noexcept {
    BoundedPattern* bp = as_bp(self);
    return PyUnicode_FromFormat("BoundedPattern(%R, step_limit=%llu)", bp->pattern, bp->step_limit);
}

// ---------------------------------------------------------------------------- search

template <class C>
rx::Outcome run(const BoundedPattern* bp, const C* data, std::size_t n) noexcept {
    // A subject of exactly 16384 code units still runs with the lock held. Above that the lock is
    // released, which rx::search permits, and the caller must keep both the object and the
    // subject's memory alive until the return.
    if (n <= kReleaseLockAbove) return rx::search(*bp->program, data, n, bp->step_limit);
    // Declared outside the macro pair because Py_BEGIN_ALLOW_THREADS opens a block that
    // Py_END_ALLOW_THREADS closes.
    rx::Outcome o;
    Py_BEGIN_ALLOW_THREADS
    o = rx::search(*bp->program, data, n, bp->step_limit);
    Py_END_ALLOW_THREADS
    return o;
}

// None and False are both falsy in Python but mean different things: the step bound was hit, or
// there is no match. A Python caller has to compare with None to tell them apart.
PyObject* answer(rx::Outcome o) noexcept {
    switch (o) {
    case rx::Outcome::Match: Py_RETURN_TRUE;
    case rx::Outcome::NoMatch: Py_RETURN_FALSE;
    case rx::Outcome::Limit: Py_RETURN_NONE;
    // The matcher may have run without the interpreter lock, so it only reports the shortage; the
    // MemoryError is raised here, after the lock is held again.
    case rx::Outcome::NoMemory: break;
    }
    return PyErr_NoMemory();
}

[[gnu::noinline]] PyObject* search_with_re(BoundedPattern* bp, PyObject* subject) noexcept {
    // The subject goes to re unchecked, so type errors are re's own. The step limit plays no part
    // on this path, and the result is True or False, never None.
    Ref found = Ref::steal(PyObject_CallMethodOneArg(bp->pattern, bp->name_search, subject));
    if (!found) return nullptr;
    return PyBool_FromLong(found.get() != Py_None);
}

PyObject* BoundedPattern_search(PyObject* self, PyObject* subject) noexcept {
    BoundedPattern* bp = as_bp(self);
    // No program means that re answers. The pattern can be null here only after
    // BoundedPattern_clear has run.
    if (!bp->program) {
        if (!bp->pattern) {
            PyErr_SetString(PyExc_ValueError, "BoundedPattern has no pattern");
            return nullptr;
        }
        return search_with_re(bp, subject);
    }
    if (bp->is_text) {
        if (!PyUnicode_Check(subject)) return error_subject(bp, subject);
        const void* data = PyUnicode_DATA(subject);
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(subject));
        // A str is stored with 1, 2 or 4 bytes per character, and the matching template reads that
        // storage in place without a copy. The length counts characters, not bytes.
        switch (PyUnicode_KIND(subject)) {
        case PyUnicode_1BYTE_KIND: return answer(run(bp, static_cast<const std::uint8_t*>(data), n));
        case PyUnicode_2BYTE_KIND: return answer(run(bp, static_cast<const std::uint16_t*>(data), n));
        default: return answer(run(bp, static_cast<const std::uint32_t*>(data), n));
        }
    }
    // Exact bytes and its subclasses skip the buffer request that bytearray, memoryview and the
    // like need below.
    if (PyBytes_Check(subject)) {
        return answer(run(bp, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(subject)),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(subject))));
    }
    // Tested before the buffer is asked for, so that a str or an unrelated object gets the wording
    // of error_subject instead of the buffer protocol's own error.
    if (PyUnicode_Check(subject) || !PyObject_CheckBuffer(subject)) return error_subject(bp, subject);
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes, so view.len is the subject's length. The
    // view is held across the search, which may run without the lock, and released before the
    // answer is built.
    if (PyObject_GetBuffer(subject, &view, PyBUF_SIMPLE) < 0) return nullptr;
    rx::Outcome o = run(bp, static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return answer(o);
}

// ---------------------------------------------------------------------------- attributes

PyObject* BoundedPattern_get_bounded(PyObject* self, void*) noexcept { return PyBool_FromLong(as_bp(self)->program != nullptr); }

PyObject* BoundedPattern_get_fallback_reason(PyObject* self, void*) noexcept {
    PyObject* why = as_bp(self)->fallback_reason;
    // A getter must return a reference of its own, for None as well as for the stored string.
    return Py_NewRef(why ? why : Py_None);
}

PyObject* BoundedPattern_get_step_limit(PyObject* self, void*) noexcept {
    return PyLong_FromUnsignedLongLong(as_bp(self)->step_limit);
}

// T_OBJECT_EX raises AttributeError when the pointer is null, as it is after BoundedPattern_clear,
// where T_OBJECT would return None.
PyMemberDef BoundedPattern_members[] = {
    {"pattern", T_OBJECT_EX, offsetof(BoundedPattern, pattern), READONLY, "the re.Pattern matched"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef BoundedPattern_getset[] = {
    {"bounded", BoundedPattern_get_bounded, nullptr, "True when the bounded engine answers, False when re does", nullptr},
    {"fallback_reason", BoundedPattern_get_fallback_reason, nullptr, "why re answers, or None", nullptr},
    {"step_limit", BoundedPattern_get_step_limit, nullptr, "the steps a search may take", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef BoundedPattern_methods[] = {
    {"search", BoundedPattern_search, METH_O,
     "search(subject) -> bool | None: whether re's search finds a match; None when the step bound was hit"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot BoundedPattern_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(BoundedPattern_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(BoundedPattern_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(BoundedPattern_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(BoundedPattern_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(BoundedPattern_repr)},
    {Py_tp_methods, BoundedPattern_methods},
    {Py_tp_members, BoundedPattern_members},
    {Py_tp_getset, BoundedPattern_getset},
    {Py_tp_doc, const_cast<char*>("BoundedPattern(pattern, step_limit=DEFAULT_STEP_LIMIT)\n--\n\n"
                                  "re.search's answer for a compiled pattern, in a bounded number of steps.")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass the type, and IMMUTABLETYPE keeps
// its attributes from being reassigned. HAVE_GC obliges it to supply the traverse slot.
PyType_Spec BoundedPattern_spec = {
    "syslog_ng_mod_orvik.mod_orvik_regex.BoundedPattern",
    sizeof(BoundedPattern),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    BoundedPattern_slots,
};

// ============================================================================ module functions

PyObject* mod_backtracking_risk(PyObject* module, PyObject* pattern) noexcept {
    std::vector<std::uint32_t> text;
    bool is_text = true;
    std::uint32_t flags = 0;
    int is = PyObject_IsInstance(pattern, state_of(module)->pattern_type);
    if (is < 0) return nullptr;
    // A compiled pattern brings its own flags. Bare text has none, so a str is read with kUnicode,
    // re's default for str, and bytes with 0.
    if (is) {
        if (!pattern_source(pattern, text, is_text, flags)) return nullptr;
    } else if (PyUnicode_Check(pattern) || PyBytes_Check(pattern)) {
        if (!pattern_text(pattern, text, is_text)) return nullptr;
        flags = is_text ? rx::kUnicode : 0;
    } else {
        PyErr_Format(PyExc_TypeError, "backtracking_risk() argument must be re.Pattern, str or bytes, not %.200s",
                     Py_TYPE(pattern)->tp_name);
        return nullptr;
    }
    try {
        rx::ParseResult parsed = rx::parse(text, is_text, flags);
        if (parsed.error) Py_RETURN_NONE;  // not an expression re compiles: nothing to say here
        auto risk = rx::backtracking_risk(parsed.seq, flags, state_of(module)->rules, text);
        if (!risk) Py_RETURN_NONE;
        return u32_to_str(*risk).release();
    } catch (...) {
        orvik::set_error_from_exception();
        return nullptr;
    }
}

PyMethodDef regex_methods[] = {
    {"backtracking_risk", mod_backtracking_risk, METH_O,
     "backtracking_risk(pattern) -> str | None: why the expression is prone to catastrophic backtracking"},
    {nullptr, nullptr, 0, nullptr},
};

int regex_exec(PyObject* module) noexcept {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return -1;
    Ref pattern_type = Ref::steal(PyObject_GetAttrString(re.get(), "Pattern"));
    if (!pattern_type) return -1;
    // Ownership passes to the module state as soon as each object exists. If a later step returns
    // -1, regex_free drops what was stored so far.
    state_of(module)->pattern_type = pattern_type.release();
    Ref too_large = Ref::steal(PyErr_NewExceptionWithDoc(
        "syslog_ng_mod_orvik.mod_orvik_regex.PatternTooLarge",
        "A pattern too large for the bounded matcher, which re would search without a bound.", PyExc_ValueError,
        nullptr));
    if (!too_large) return -1;
    // PyModule_AddObjectRef takes a reference of its own, so the local one is still there to move
    // into the state on the next line.
    if (PyModule_AddObjectRef(module, "PatternTooLarge", too_large.get()) < 0) return -1;
    state_of(module)->too_large = too_large.release();
    if (!rx::probe_wide_case_rules(state_of(module)->rules)) return -1;
    // Comes after the state is filled, because BoundedPattern_new reads all three fields. Passing
    // the module here is what lets PyType_GetModuleByDef find it again from the type.
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &BoundedPattern_spec, nullptr));
    if (!type) return -1;
    if (PyModule_AddObjectRef(module, "BoundedPattern", type.get()) < 0) return -1;
    Ref limit = Ref::steal(PyLong_FromUnsignedLongLong(kDefaultStepLimit));
    if (!limit) return -1;
    return PyModule_AddObjectRef(module, "DEFAULT_STEP_LIMIT", limit.get());
}

int regex_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* st = state_of(module);
    if (st) {
        Py_VISIT(st->pattern_type);
        Py_VISIT(st->too_large);
    }
    return 0;
}

int regex_clear(PyObject* module) noexcept {
    ModuleState* st = state_of(module);
    if (st) {
        Py_CLEAR(st->pattern_type);
        Py_CLEAR(st->too_large);
    }
    return 0;
}

// Runs when the module is deallocated, possibly after the collector has already called
// regex_clear; Py_CLEAR leaves null behind, so a second pass does nothing.
void regex_free(void* module) noexcept { regex_clear(static_cast<PyObject*>(module)); }

// With an exec slot the import system creates the module first and then calls regex_exec on it, so
// each module object gets a ModuleState of its own.
PyModuleDef_Slot regex_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(regex_exec)},
    {0, nullptr},
};

PyModuleDef regex_def = {
    PyModuleDef_HEAD_INIT,
    "mod_orvik_regex",
    "re.search's answer in a bounded number of steps.",
    sizeof(ModuleState),
    regex_methods,
    regex_slots,
    regex_traverse,
    regex_clear,
    regex_free,
};

}  // namespace

// Returns the definition instead of a finished module, which is how multi-phase initialisation
// starts.
PyMODINIT_FUNC PyInit_mod_orvik_regex() { return PyModuleDef_Init(&regex_def); }
