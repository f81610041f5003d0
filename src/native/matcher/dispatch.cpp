// Dispatch inside a group: built once, it narrows a message to the events whose exact values and
// anchored literal prefixes it satisfies, so that a large group costs about what a small one does.
//
// Both narrowings are sound only: an event left out can never match the message. Whatever is not
// sure (a value holding U+FFFD, a pattern with case folding, alternation, several lines...) keeps
// the event open to every message.
#include "matcher/matcher.hpp"

#include <algorithm>
#include <new>

namespace orvik::matcher {
namespace {

/// Groups smaller than this are walked as they stand: dispatch would cost what it saves.
constexpr std::size_t dispatch_from = 16;

// re's flags that make a literal match other text, or `^` match after a newline.
constexpr long unsure_flags = 2 /* IGNORECASE */ | 4 /* LOCALE */ | 8 /* MULTILINE */ | 64 /* VERBOSE */;

/// A code point of a str or bytes pattern's text.
struct Text {
    PyObject* text;
    bool bytes;
    Py_ssize_t size() const noexcept { return bytes ? PyBytes_GET_SIZE(text) : PyUnicode_GET_LENGTH(text); }
    Py_UCS4 at(Py_ssize_t i) const noexcept {
        return bytes ? static_cast<unsigned char>(PyBytes_AS_STRING(text)[i]) : PyUnicode_READ_CHAR(text, i);
    }
};

bool special(Py_UCS4 c) noexcept {
    switch (c) {
        case '.': case '^': case '$': case '*': case '+': case '?': case '{': case '}':
        case '[': case ']': case '|': case '(': case ')': case '\\':
            return true;
        default:
            return false;
    }
}

bool quantifier(Py_UCS4 c) noexcept { return c == '*' || c == '+' || c == '?' || c == '{'; }

/// An escaped character that stands for itself: ASCII punctuation only.
bool escaped_literal(Py_UCS4 c) noexcept {
    return c < 0x80 && c > ' ' && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z');
}

void append_utf8(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

/// The literal run after a leading `^` or `\A`, in code points; empty when the text has none.
std::vector<Py_UCS4> anchored_run(const Text& p) {
    const Py_ssize_t n = p.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        // An alternative anywhere may not start with the anchor.
        if (p.at(i) == '|') return {};
    }
    Py_ssize_t i = 0;
    if (n >= 1 && p.at(0) == '^') {
        i = 1;
    } else if (n >= 2 && p.at(0) == '\\' && p.at(1) == 'A') {
        i = 2;
    } else {
        return {};
    }
    std::vector<Py_UCS4> run;
    while (i < n) {
        const Py_UCS4 c = p.at(i);
        if (c == '\\' && i + 1 < n && escaped_literal(p.at(i + 1))) {
            run.push_back(p.at(i + 1));
            i += 2;
            continue;
        }
        if (special(c)) break;
        run.push_back(c);
        ++i;
    }
    // A quantifier applies to the last character: it may match fewer times than once.
    if (i < n && quantifier(p.at(i)) && !run.empty()) run.pop_back();
    return run;
}

/// Which field most events of the group give a key for, as `key_of(event)` names it (null: none).
template <class KeyOf>
PyObject* most_common(const Tables& t, const std::vector<std::uint32_t>& members, KeyOf key_of) {
    std::unordered_map<PyObject*, std::size_t> counts;
    PyObject* best = nullptr;
    std::size_t most = 0;
    for (std::uint32_t index : members) {
        for (PyObject* key : key_of(t.events[index])) {
            const std::size_t n = ++counts[key];
            if (n > most) most = n, best = key;
        }
    }
    // A field only one event names rules out nothing the event's own check would not.
    return most >= 2 ? best : nullptr;
}

std::vector<PyObject*> value_fields(const Event& e) {
    std::vector<PyObject*> keys;
    for (const ValueCheck& c : e.includes) {
        if (!c.decoded) keys.push_back(c.name.get());
    }
    return keys;
}

std::vector<PyObject*> prefix_fields(const Event& e) {
    std::vector<PyObject*> keys;
    for (const PatternCheck& c : e.patterns) {
        if (!c.prefix.empty()) keys.push_back(c.name.get());
    }
    return keys;
}

/// Files the event under the values it accepts on the dispatch field; false with an error set.
bool add_values(Dispatch& d, const Event& e, std::uint32_t position) {
    for (const ValueCheck& c : e.includes) {
        if (c.name.get() != d.value_key.get()) continue;
        if (c.decoded) break;
        Ref all = Ref::steal(PyObject_GetIter(c.exact.get()));
        if (!all) return false;
        while (Ref value = Ref::steal(PyIter_Next(all.get()))) {
            std::vector<std::uint32_t>& events = d.by_value[std::string_view(
                PyBytes_AS_STRING(value.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(value.get())))];
            if (events.empty() || events.back() != position) events.push_back(position);
        }
        if (PyErr_Occurred()) return false;
        d.value_bound[position] = true;
        return true;
    }
    d.value_open.push_back(position);
    return true;
}

void add_prefix(Dispatch& d, const Event& e, std::uint32_t position) {
    for (const PatternCheck& c : e.patterns) {
        if (c.name.get() != d.prefix_key.get() || c.prefix.empty()) continue;
        std::uint32_t node = 0;
        for (char ch : c.prefix) {
            const auto byte = static_cast<unsigned char>(ch);
            auto& next = d.prefixes[node].next;
            auto found = std::find_if(next.begin(), next.end(), [byte](const auto& edge) { return edge.first == byte; });
            if (found != next.end()) {
                node = found->second;
            } else {
                const auto child = static_cast<std::uint32_t>(d.prefixes.size());
                d.prefixes[node].next.emplace_back(byte, child);
                d.prefixes.emplace_back();
                node = child;
            }
        }
        d.prefixes[node].ends.push_back(position);
        return;
    }
    d.prefix_open.push_back(position);
}

}  // namespace

bool literal_prefix(PyObject* pattern, std::string& out) noexcept {
    try {
        Ref flags = Ref::steal(PyObject_GetAttrString(pattern, "flags"));
        if (!flags) return false;
        const long bits = PyLong_AsLong(flags.get());
        if (bits == -1 && PyErr_Occurred()) return false;
        if (bits & unsure_flags) return true;
        Ref source = Ref::steal(PyObject_GetAttrString(pattern, "pattern"));
        if (!source) return false;
        const bool bytes = PyBytes_Check(source.get());
        if (!bytes && !PyUnicode_Check(source.get())) return true;
        for (Py_UCS4 c : anchored_run(Text{source.get(), bytes})) {
            // The decoded value holds U+FFFD, or no surrogate at all, for bytes that are not these.
            if (!bytes && (c == 0xFFFD || (c >= 0xD800 && c <= 0xDFFF))) break;
            if (bytes) {
                out += static_cast<char>(c);
            } else {
                append_utf8(out, c);
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
}

bool build_dispatch(const Tables& t, const std::vector<std::uint32_t>& members, Dispatch& d) {
    if (members.size() < dispatch_from) return true;
    d.value_key = Ref::borrow(most_common(t, members, value_fields));
    d.prefix_key = Ref::borrow(most_common(t, members, prefix_fields));
    const auto n = static_cast<std::uint32_t>(members.size());
    if (d.value_key) {
        d.value_bound.assign(n, false);
        for (std::uint32_t p = 0; p < n; ++p) {
            if (!add_values(d, t.events[members[p]], p)) return false;
        }
    }
    if (d.prefix_key) {
        d.prefixes.emplace_back();
        for (std::uint32_t p = 0; p < n; ++p) add_prefix(d, t.events[members[p]], p);
    }
    return true;
}

}  // namespace orvik::matcher
