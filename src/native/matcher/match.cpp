// The one matching code: the daemon's parse, Matcher.match and Matcher.explain all call
// `evaluate` below.
//
// An event matches when every filter field holds one of its values, no exclude field holds one of
// its values, and every pattern is found in its field. Values compare as bytes; values holding
// U+FFFD are compared with the field decoded as UTF-8 with replacement; a missing field reads as
// b"" and holds no value; str patterns search the decoded field, bytes patterns the raw one.
#include "matcher/matcher.hpp"

#include <algorithm>
#include <new>
#include <string_view>

namespace orvik::matcher {
namespace {

/// A typed value of syslog-ng 4 in 3.38's text form: an int (FACILITY_NUM, LEVEL_NUM, a typed
/// pair) in decimal, a bool as true/false, a str in UTF-8; any other value as it came.
[[gnu::cold, gnu::noinline]] Ref as_text(Ref value) noexcept {
    PyObject* v = value.get();
    if (PyBool_Check(v)) return Ref::steal(PyBytes_FromString(v == Py_True ? "true" : "false"));
    Ref text = PyLong_Check(v) ? Ref::steal(PyObject_Str(v)) : PyUnicode_Check(v) ? std::move(value) : Ref();
    if (!text) return PyErr_Occurred() ? Ref() : std::move(value);
    return Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogateescape"));
}

/// A message's field as 3.38 gives it: bytes, and b"" for a missing one (syslog-ng 4 raises
/// KeyError for it).
Ref message_field(const Tables& t, PyObject* msg, PyObject* key) noexcept {
    Ref value = Ref::steal(PyObject_GetItem(msg, key));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return value;
        PyErr_Clear();
        return t.empty;
    }
    if (PyBytes_Check(value.get())) [[likely]] return value;
    return as_text(std::move(value));
}

/// A field's value: the message's own __getitem__, or the mapping's value with b"" when missing.
Ref fetch(const Tables& t, PyObject* source, Source kind, PyObject* key) noexcept {
    if (kind == Source::message) return message_field(t, source, key);
    if (PyDict_CheckExact(source)) {
        PyObject* value = PyDict_GetItemWithError(source, key);
        if (value) return Ref::borrow(value);
        return PyErr_Occurred() ? Ref() : t.empty;
    }
    Ref value = Ref::steal(PyObject_GetItem(source, key));
    if (!value && PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
        return t.empty;
    }
    return value;
}

/// `value.decode("utf-8", "replace")`
Ref decode(PyObject* value) noexcept {
    if (PyBytes_CheckExact(value)) {
        return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "replace"));
    }
    return Ref::steal(PyObject_CallMethod(value, "decode", "ss", "utf-8", "replace"));
}

Ref translated(const Tables& t, Reads& reads, Ref value) noexcept;

/// The entry of a field, read now if this call has not read it yet; null with an error set.
Reads::Entry* read(const Tables& t, Reads& reads, PyObject* key, Reads::Entry& spare) noexcept {
    for (std::size_t i = 0; i < reads.used; ++i) {
        if (reads.entries[i].key == key) return &reads.entries[i];
    }
    Ref value = fetch(t, reads.source, reads.kind, key);
    if (!value) return nullptr;
    if (key == t.translated_key.get()) [[unlikely]] {
        value = translated(t, reads, std::move(value));
        if (!value) return nullptr;
    }
    Reads::Entry* entry = reads.used < Reads::size ? &reads.entries[reads.used++] : &spare;
    entry->key = key;
    entry->value = std::move(value);
    entry->text.reset();
    return entry;
}

/// The translated field's value as the table its selector's value picks gives it: the value
/// itself when no table is picked, b"" when the table does not hold it. Null with an error set.
Ref translated(const Tables& t, Reads& reads, Ref value) noexcept {
    Reads::Entry spare;
    Reads::Entry* selector = read(t, reads, t.selector_key.get(), spare);
    if (!selector) return {};
    PyObject* choice = selector->value.get();
    if (!PyBytes_CheckExact(choice) || !PyBytes_CheckExact(value.get())) return value;
    // The tables are the Matcher's own and never change: what they hold outlives the call.
    PyObject* table = PyDict_GetItemWithError(t.translations.get(), choice);
    if (!table) return PyErr_Occurred() ? Ref() : std::move(value);
    PyObject* found = PyDict_GetItemWithError(table, value.get());
    if (!found) return PyErr_Occurred() ? Ref() : t.empty;
    return Ref::borrow(found);
}

/// The field's value decoded, made once per call.
PyObject* text_of(Reads::Entry& entry) noexcept {
    if (!entry.text) entry.text = decode(entry.value.get());
    return entry.text.get();
}

/// Whether the value is one of the check's: 1 yes, 0 no, -1 error.
int holds(const ValueCheck& c, Reads::Entry& entry) noexcept {
    PyObject* value = entry.value.get();
    if (PyBytes_CheckExact(value) && c.linear) {
        const std::string_view seen(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
        for (std::string_view one : c.small) {
            if (one == seen) return 1;
        }
    } else {
        const int found = PySet_Contains(c.exact.get(), value);
        if (found) return found;
    }
    if (!c.decoded) return 0;
    PyObject* text = text_of(entry);
    return text ? PySet_Contains(c.decoded.get(), text) : -1;
}

/// Logs a pattern's first run into its bound; later ones are silent until the next build.
void report(Tables& t, const Event& e, PatternCheck& c) noexcept {
    if (c.reported) return;
    c.reported = true;
    if (!t.on_step_limit) return;
    Ref callback = t.on_step_limit;
    Ref done = Ref::steal(
        PyObject_CallFunctionObjArgs(callback.get(), e.id.get(), c.label.get(), c.searcher.get(), nullptr));
    // A failing log call must not fail the message.
    if (!done) PyErr_WriteUnraisable(callback.get());
}

/// Whether the pattern is found in the value: 1 yes, 0 no (or no answer within the bound), -1 error.
int found(Tables& t, const Event& e, PatternCheck& c, Reads::Entry& entry, bool& bound_hit) noexcept {
    PyObject* value = entry.value.get();
    const int empty = PyBytes_CheckExact(value) ? PyBytes_GET_SIZE(value) == 0 : PyObject_Not(value);
    if (empty) return empty < 0 ? -1 : 0;
    // Held for the search, which may run other code.
    Ref subject = Ref::borrow(c.on_bytes ? value : text_of(entry));
    if (!subject) return -1;
    // A spare first slot: the call may borrow it for the method's self.
    PyObject* slots[] = {nullptr, subject.get()};
    Ref result = Ref::steal(PyObject_Vectorcall(c.search.get(), slots + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!result) return -1;
    if (!c.answers_bool) return result.get() != Py_None;
    if (result.get() == Py_None) {
        bound_hit = true;
        report(t, e, c);
        return 0;
    }
    return PyObject_IsTrue(result.get());
}

/// Sets the event's fields and the priority, keeping what the event does not name the message's own.
int apply(const Tables& t, const Event& e, PyObject* msg) noexcept {
    for (const auto& [key, value] : e.fields) {
        if (PyObject_SetItem(msg, key.get(), value.get()) < 0) return -1;
    }
    Ref pri;
    if (e.pri) {
        pri = e.pri;
    } else if (e.facility) {
        Ref level = fetch(t, msg, Source::message, t.key_level_num.get());
        Ref number = level ? Ref::steal(PyNumber_Long(level.get())) : Ref();
        pri = number ? Ref::steal(PyNumber_Add(e.facility8.get(), number.get())) : Ref();
    } else if (e.severity) {
        Ref facility = fetch(t, msg, Source::message, t.key_facility_num.get());
        Ref number = facility ? Ref::steal(PyNumber_Long(facility.get())) : Ref();
        Ref times8 = number ? Ref::steal(PyNumber_Multiply(number.get(), t.eight.get())) : Ref();
        pri = times8 ? Ref::steal(PyNumber_Add(times8.get(), e.severity.get())) : Ref();
    } else {
        return 0;
    }
    if (!pri) return -1;
    PyObject* slots[] = {nullptr, msg, pri.get()};
    Ref done = Ref::steal(
        PyObject_VectorcallMethod(t.name_set_pri.get(), slots + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return done ? 0 : -1;
}

}  // namespace

const std::vector<std::uint32_t>* group_events(const Tables& t, PyObject* group, bool& error) noexcept {
    // The dicts are the tables' own and never change, so the borrowed index stays valid.
    PyObject* index = PyDict_GetItemWithError(t.exact.get(), group);
    if (!index) {
        if (PyErr_Occurred() || !t.decoded) {
            error = PyErr_Occurred() != nullptr;
            return nullptr;
        }
        Ref text = decode(group);
        if (!text) {
            error = true;
            return nullptr;
        }
        index = PyDict_GetItemWithError(t.decoded.get(), text.get());
        if (!index) {
            error = PyErr_Occurred() != nullptr;
            return nullptr;
        }
    }
    return &t.groups[PyLong_AsSize_t(index)];
}

namespace {

/// Walks two sorted position lists as one, in order: `step(p)` returns nonzero to stop.
template <class Step>
int merged(const std::uint32_t* a, std::size_t na, const std::vector<std::uint32_t>& b, Step step) noexcept {
    std::size_t i = 0, j = 0;
    while (i < na || j < b.size()) {
        const std::uint32_t p = j == b.size() || (i < na && a[i] < b[j]) ? a[i++] : b[j++];
        if (const int r = step(p)) return r;
    }
    return 0;
}

}  // namespace

int first_match(Tables& t, const std::vector<std::uint32_t>& members, Reads& reads, Event*& found) noexcept {
    found = nullptr;
    auto tries = [&](std::uint32_t index) noexcept {
        Outcome out;
        const int matched = evaluate(t, t.events[index], reads, out);
        if (matched > 0) found = &t.events[index];
        return matched;
    };
    const auto group = static_cast<std::size_t>(&members - t.groups.data());
    const Dispatch& d = t.dispatch[group];
    // Values that are not plain bytes (a mapping's own types) are left to the events' checks.
    const std::vector<std::uint32_t>* by_value = nullptr;
    static const std::vector<std::uint32_t> none;
    if (d.value_key) {
        Reads::Entry spare;
        Reads::Entry* entry = read(t, reads, d.value_key.get(), spare);
        if (!entry) return -1;
        PyObject* value = entry->value.get();
        if (PyBytes_CheckExact(value)) {
            auto hit = d.by_value.find(
                std::string_view(PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))));
            by_value = hit == d.by_value.end() ? &none : &hit->second;
        }
    }
    if (d.prefix_key) {
        Reads::Entry spare;
        Reads::Entry* entry = read(t, reads, d.prefix_key.get(), spare);
        if (!entry) return -1;
        PyObject* value = entry->value.get();
        if (PyBytes_CheckExact(value)) {
            // The prefixes the value starts with, from the tree: a few positions, kept on the stack.
            constexpr std::size_t inline_hits = 64;
            std::uint32_t few[inline_hits];
            std::vector<std::uint32_t> many;
            std::size_t count = 0;
            const char* bytes = PyBytes_AS_STRING(value);
            const Py_ssize_t size = PyBytes_GET_SIZE(value);
            std::uint32_t node = 0;
            try {
                for (Py_ssize_t i = 0; i < size; ++i) {
                    const auto byte = static_cast<unsigned char>(bytes[i]);
                    const auto& next = d.prefixes[node].next;
                    auto edge = std::find_if(next.begin(), next.end(), [byte](const auto& e) { return e.first == byte; });
                    if (edge == next.end()) break;
                    node = edge->second;
                    for (std::uint32_t p : d.prefixes[node].ends) {
                        if (count < inline_hits) {
                            few[count++] = p;
                        } else {
                            if (many.empty()) many.assign(few, few + count);
                            many.push_back(p);
                        }
                    }
                }
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return -1;
            }
            std::uint32_t* hits = many.empty() ? few : many.data();
            const std::size_t n = many.empty() ? count : many.size();
            std::sort(hits, hits + n);
            return merged(hits, n, d.prefix_open, [&](std::uint32_t p) noexcept {
                const bool allowed = !by_value || !d.value_bound[p] ||
                                     std::binary_search(by_value->begin(), by_value->end(), p);
                return allowed ? tries(members[p]) : 0;
            });
        }
    }
    if (by_value) {
        return merged(by_value->data(), by_value->size(), d.value_open,
                      [&](std::uint32_t p) noexcept { return tries(members[p]); });
    }
    for (std::uint32_t index : members) {
        if (const int matched = tries(index)) return matched;
    }
    return 0;
}

int evaluate(Tables& t, Event& e, Reads& reads, Outcome& out) noexcept {
    Reads::Entry spare;
    for (std::size_t i = 0; i < e.includes.size(); ++i) {
        Reads::Entry* entry = read(t, reads, e.includes[i].name.get(), spare);
        if (!entry) return -1;
        const int held = holds(e.includes[i], *entry);
        if (held <= 0) {
            if (held == 0) out = {Step::include, i, entry->value, false};
            return held;
        }
    }
    for (std::size_t i = 0; i < e.excludes.size(); ++i) {
        Reads::Entry* entry = read(t, reads, e.excludes[i].name.get(), spare);
        if (!entry) return -1;
        const int held = holds(e.excludes[i], *entry);
        if (held != 0) {
            if (held > 0) out = {Step::exclude, i, entry->value, false};
            return held > 0 ? 0 : -1;
        }
    }
    for (std::size_t i = 0; i < e.patterns.size(); ++i) {
        Reads::Entry* entry = read(t, reads, e.patterns[i].name.get(), spare);
        if (!entry) return -1;
        bool bound_hit = false;
        Ref seen = entry->value;
        const int hit = found(t, e, e.patterns[i], *entry, bound_hit);
        if (hit <= 0) {
            if (hit == 0) out = {Step::pattern, i, std::move(seen), bound_hit};
            return hit;
        }
    }
    out = {};
    return 1;
}

PyObject* parse_message(PyObject* matcher, PyObject* msg, PyObject* group_field, bool drop) noexcept {
    Tables* t = as_matcher(matcher)->tables;
    if (!t || t->groups.empty()) return PyBool_FromLong(!drop);
    Ref group = message_field(*t, msg, group_field);
    if (!group) return nullptr;
    bool error = false;
    const std::vector<std::uint32_t>* members = group_events(*t, group.get(), error);
    if (error) return nullptr;
    if (members) {
        Reads reads{msg, Source::message};
        Event* e = nullptr;
        const int matched = first_match(*t, *members, reads, e);
        if (matched < 0) return nullptr;
        if (matched) return apply(*t, *e, msg) < 0 ? nullptr : Py_NewRef(Py_True);
    }
    return PyBool_FromLong(!drop);
}

}  // namespace orvik::matcher
