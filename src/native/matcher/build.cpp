// Building a Matcher's records from the groups of one message type, as `get_event_groups` hands
// them out: group value -> event settings in index order.
//
// In Python terms, for each event:
//
//     includes = [value_check(n, v) for n, v in table("filter-values").items()]
//     if any(not c.exact and not c.decoded for c in includes): skip the event (nothing can match)
//     excludes = [c for c in (value_check(n, v) for ...table("exclude-values")...) if c.exact or c.decoded]
//     patterns = [(n, factory(compiled(p))) for n, p in table("filter-regular-expressions").items()]
//     facility, severity = code("message-syslog-facility"), code("message-syslog-priority")
//
// where a value check keeps the byte forms of its values and, apart, the values holding U+FFFD
// (which only a decoded comparison can find), and leaves out None and the empty value.
//
// The helpers that fill the records' vectors and maps may throw std::bad_alloc: build_tables is
// their one boundary into the interpreter.
#include "common/boundary.hpp"
#include "matcher/matcher.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace orvik::matcher {
namespace {

/// Value lists this short are compared in place rather than hashed.
constexpr std::size_t small_set = 8;

/// The tools one build needs, found once per build.
struct Build {
    PyObject* prefix = nullptr;  // bytes
    PyObject* factory = nullptr;
    Ref mapping_abc;  // collections.abc.Mapping
    Ref re_compile;
    Ref re_pattern;
    Ref name_search;
    Ref keys;  // dict: each field name's one bytes object, so that reads compare keys by identity
    // dict: one object for equal value sets and for the bytes every event writes alike (its
    // fields' names, its codes): thousands of events name the same few.
    Ref shared;
    // An event filed under several group values is built once; its settings are held meanwhile
    // so that no address is reused by another mapping during the build.
    std::unordered_map<PyObject*, long> built;
    std::vector<Ref> held;
};

// ---------------------------------------------------------------------------- cold helpers

[[gnu::cold, gnu::noinline]] void error_not_table(PyObject* settings, const char* key) noexcept {
    Ref id = PyDict_CheckExact(settings) ? Ref::borrow(PyDict_GetItemString(settings, "event-id"))
                                         : Ref::steal(PyObject_CallMethod(settings, "get", "s", "event-id"));
    if (!id && PyErr_Occurred()) return;
    PyErr_Format(PyExc_ValueError, "event %R: %s is not a table", id ? id.get() : Py_None, key);
}

[[gnu::cold, gnu::noinline]] void error_not_pattern(PyObject* event_id, PyObject* name) noexcept {
    PyErr_Format(PyExc_ValueError, "event %R: filter-regular-expressions %R is not a pattern", event_id, name);
}

[[gnu::cold, gnu::noinline]] void error_not_number(PyObject* event_id, const char* key, PyObject* value) noexcept {
    PyErr_Format(PyExc_ValueError, "event %R: %s is %R, not a number", event_id, key, value);
}

[[gnu::cold, gnu::noinline]] void error_no_search(PyObject* searcher) noexcept {
    PyErr_Format(PyExc_TypeError, "pattern_factory() returned %.200s, which has no search()",
                 Py_TYPE(searcher)->tp_name);
}

/// Names the field by its start: the name itself is what is too long to print.
[[gnu::cold, gnu::noinline]] void error_long_name(PyObject* event_id, const char* key, PyObject* label,
                                                  Py_ssize_t size) noexcept {
    Ref start = Ref::steal(PyUnicode_Check(label) ? PyUnicode_Substring(label, 0, 40) : PyObject_Repr(label));
    if (!start) return;
    PyErr_Format(PyExc_ValueError,
                 "event %R: %s field name %R... is %zd bytes long; syslog-ng holds no field name longer than %zd",
                 event_id, key, start.get(), size, field_name_limit);
}

[[gnu::cold, gnu::noinline]] void error_long_prefix(PyObject* prefix, Py_ssize_t size) noexcept {
    PyErr_Format(PyExc_ValueError,
                 "prefix %R makes the field name %Ufacility %zd bytes long; syslog-ng holds no field name longer "
                 "than %zd",
                 prefix, prefix, size, field_name_limit);
}

// ---------------------------------------------------------------------------- reading settings

/// `settings.get(key)`: a new reference, or an empty Ref for None; `error` set on failure.
Ref get(PyObject* settings, const char* key, bool& error) noexcept {
    Ref value;
    if (PyDict_CheckExact(settings)) {
        Ref name = Ref::steal(PyUnicode_FromString(key));
        if (!name) return error = true, Ref();
        value = Ref::borrow(PyDict_GetItemWithError(settings, name.get()));
        if (!value && PyErr_Occurred()) return error = true, Ref();
    } else {
        value = Ref::steal(PyObject_CallMethod(settings, "get", "s", key));
        if (!value) return error = true, Ref();
    }
    if (value.get() == Py_None) value.reset();
    return value;
}

/// The items of a table under `key` (a list of pairs), an empty list for a false value.
Ref table_items(Build& b, PyObject* settings, const char* key) noexcept {
    bool error = false;
    Ref value = get(settings, key, error);
    if (error) return {};
    const int truth = value ? PyObject_IsTrue(value.get()) : 0;
    if (truth < 0) return {};
    if (!truth) return Ref::steal(PyList_New(0));
    const int mapping = PyObject_IsInstance(value.get(), b.mapping_abc.get());
    if (mapping < 0) return {};
    if (!mapping) {
        error_not_table(settings, key);
        return {};
    }
    Ref items = Ref::steal(PyMapping_Items(value.get()));
    return items;
}

/// One item of items(): a pair, or false with TypeError set.
bool is_pair(PyObject* item) noexcept {
    if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 2) return true;
    PyErr_Format(PyExc_TypeError, "items() gave %.200s, not a pair", Py_TYPE(item)->tp_name);
    return false;
}

/// `value if isinstance(value, str) else str(value)`
Ref text_of(PyObject* value) noexcept {
    return PyUnicode_Check(value) ? Ref::borrow(value) : Ref::steal(PyObject_Str(value));
}

/// The strict UTF-8 form of a str, or an empty Ref with no error for one holding lone surrogates.
Ref encoded(PyObject* text, bool& error) noexcept {
    Ref raw = Ref::steal(PyUnicode_AsUTF8String(text));
    if (!raw) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
        } else {
            error = true;
        }
    }
    return raw;
}

bool holds_replacement(PyObject* text) noexcept {
    return PyUnicode_FindChar(text, 0xFFFD, 0, PyUnicode_GET_LENGTH(text), 1) >= 0;
}

/// The field name encoded as the message's key, refused when syslog-ng could not hold it.
Ref field_key(Build& b, PyObject* event_id, const char* key, PyObject* label) noexcept {
    Ref name = Ref::steal(PyObject_CallMethod(label, "encode", "s", "utf-8"));
    if (!name) return {};
    if (!PyBytes_Check(name.get())) {
        PyErr_Format(PyExc_TypeError, "encode() returned %.200s, not bytes", Py_TYPE(name.get())->tp_name);
        return {};
    }
    if (PyBytes_GET_SIZE(name.get()) > field_name_limit) {
        error_long_name(event_id, key, label, PyBytes_GET_SIZE(name.get()));
        return {};
    }
    // A str subclass's encode() may hand out a bytes subclass; the key is plain bytes.
    if (!PyBytes_CheckExact(name.get())) {
        name = Ref::steal(PyBytes_FromStringAndSize(PyBytes_AS_STRING(name.get()), PyBytes_GET_SIZE(name.get())));
        if (!name) return {};
    }
    return Ref::borrow(PyDict_SetDefault(b.keys.get(), name.get(), name.get()));
}

// ---------------------------------------------------------------------------- the checks

/// One field of filter-values or exclude-values: false with an error set on failure.
bool value_check(Build& b, PyObject* event_id, const char* key, PyObject* label, PyObject* values,
                 ValueCheck& out) {
    Ref exact = Ref::steal(PySet_New(nullptr));
    Ref decoded = Ref::steal(PySet_New(nullptr));
    if (!exact || !decoded) return false;
    const bool many = PyList_Check(values) || PyTuple_Check(values) || PyAnySet_Check(values);
    Ref items = many ? Ref::steal(PyObject_GetIter(values)) : Ref::steal(PyTuple_Pack(1, values));
    Ref iter = many ? std::move(items) : Ref::steal(items ? PyObject_GetIter(items.get()) : nullptr);
    if (!iter) return false;
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
        if (item.get() == Py_None) continue;
        Ref text = text_of(item.get());
        if (!text) return false;
        bool error = false;
        Ref raw = encoded(text.get(), error);
        if (error) return false;
        if (PyUnicode_GET_LENGTH(text.get()) == 0 || !raw) continue;
        if (holds_replacement(text.get())) {
            if (PySet_Add(decoded.get(), text.get()) < 0) return false;
        } else if (PySet_Add(exact.get(), raw.get()) < 0) {
            return false;
        }
    }
    if (PyErr_Occurred()) return false;
    Ref name = field_key(b, event_id, key, label);
    if (!name) return false;
    out.label = Ref::borrow(label);
    out.name = std::move(name);
    out.exact = Ref::steal(PyFrozenSet_New(exact.get()));
    if (!out.exact) return false;
    out.exact = Ref::borrow(PyDict_SetDefault(b.shared.get(), out.exact.get(), out.exact.get()));
    if (!out.exact) return false;
    if (PySet_GET_SIZE(decoded.get()) > 0) {
        out.decoded = Ref::steal(PyFrozenSet_New(decoded.get()));
        if (!out.decoded) return false;
    }
    out.linear = PySet_GET_SIZE(out.exact.get()) <= static_cast<Py_ssize_t>(small_set);
    if (out.linear) {
        // The frozen set keeps these bytes alive as long as the check lives.
        Ref all = Ref::steal(PyObject_GetIter(out.exact.get()));
        if (!all) return false;
        while (Ref raw = Ref::steal(PyIter_Next(all.get()))) {
            out.small.emplace_back(PyBytes_AS_STRING(raw.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.get())));
        }
        if (PyErr_Occurred()) return false;
    }
    return true;
}

bool value_checks(PyObject* event_id, PyObject* settings, const char* key, Build& b,
                  std::vector<ValueCheck>& out) {
    Ref items = table_items(b, settings, key);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        if (!is_pair(pair.get())) return false;
        ValueCheck check;
        if (!value_check(b, event_id, key, PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1), check)) {
            return false;
        }
        out.push_back(std::move(check));
    }
    return true;
}

bool pattern_checks(PyObject* event_id, PyObject* settings, Build& b, std::vector<PatternCheck>& out) {
    constexpr const char* key = "filter-regular-expressions";
    Ref items = table_items(b, settings, key);
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The pair keeps both alive while the list may be changed by the calls below.
        Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        if (!is_pair(pair.get())) return false;
        PyObject* label = PyTuple_GET_ITEM(pair.get(), 0);
        Ref pattern = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
        if (PyUnicode_Check(pattern.get())) {
            pattern = Ref::steal(PyObject_CallOneArg(b.re_compile.get(), pattern.get()));
            if (!pattern) return false;
        }
        const int is_pattern = PyObject_IsInstance(pattern.get(), b.re_pattern.get());
        if (is_pattern < 0) return false;
        if (!is_pattern) {
            error_not_pattern(event_id, label);
            return false;
        }
        Ref name = field_key(b, event_id, key, label);
        if (!name) return false;
        Ref source = Ref::steal(PyObject_GetAttrString(pattern.get(), "pattern"));
        if (!source) return false;
        PatternCheck check;
        check.label = Ref::borrow(label);
        check.name = std::move(name);
        check.on_bytes = PyBytes_Check(source.get());
        check.answers_bool = b.factory != nullptr;
        if (b.factory) {
            check.searcher = Ref::steal(PyObject_CallOneArg(b.factory, pattern.get()));
            if (!check.searcher) return false;
            const int has = PyObject_HasAttr(check.searcher.get(), b.name_search.get());
            if (!has) {
                error_no_search(check.searcher.get());
                return false;
            }
        } else {
            check.searcher = pattern;
        }
        check.search = Ref::steal(PyObject_GetAttr(check.searcher.get(), b.name_search.get()));
        if (!check.search) return false;
        if (!literal_prefix(pattern.get(), check.prefix)) return false;
        check.pattern = std::move(pattern);
        out.push_back(std::move(check));
    }
    return true;
}

/// A facility or severity code: an empty Ref for an absent one; `error` set on failure.
Ref code(PyObject* event_id, PyObject* settings, const char* key, bool& error) noexcept {
    Ref value = get(settings, key, error);
    if (error || !value) return {};
    if (PyBool_Check(value.get()) || !PyLong_Check(value.get())) {
        error_not_number(event_id, key, value.get());
        error = true;
        return {};
    }
    return value;
}

/// The one object of the build equal to `value` (bytes or a frozen set); empty on failure.
Ref shared(Build& b, Ref value) noexcept {
    if (!value) return {};
    return Ref::borrow(PyDict_SetDefault(b.shared.get(), value.get(), value.get()));
}

/// A field to set: the prefix and a suffix, and the value (`shared_value`: one alike in many events).
bool add_field(Event& e, Build& b, const char* suffix, Ref value, bool shared_value = false) {
    Ref key = shared(b, Ref::steal(PyBytes_FromFormat("%s%s", PyBytes_AS_STRING(b.prefix), suffix)));
    if (shared_value) value = shared(b, std::move(value));
    if (!key || !value) return false;
    e.fields.emplace_back(std::move(key), std::move(value));
    return true;
}

/// `str(code).encode()`
Ref code_text(PyObject* code) noexcept {
    Ref text = Ref::steal(PyObject_Str(code));
    return text ? Ref::steal(PyUnicode_AsUTF8String(text.get())) : Ref();
}

/// One event's record: 1 built, 0 an event no message can match, -1 error.
int build_event(PyObject* settings, Build& b, const Tables& t, Event& e) {
    Ref key = Ref::steal(PyUnicode_FromString("event-id"));
    if (!key) return -1;
    Ref id_value = Ref::steal(PyObject_GetItem(settings, key.get()));
    if (!id_value) return -1;
    e.id = text_of(id_value.get());
    if (!e.id) return -1;
    PyObject* event_id = e.id.get();
    if (!value_checks(event_id, settings, "filter-values", b, e.includes)) return -1;
    for (const ValueCheck& check : e.includes) {
        if (PySet_GET_SIZE(check.exact.get()) == 0 && !check.decoded) return 0;
    }
    std::vector<ValueCheck> excludes;
    if (!value_checks(event_id, settings, "exclude-values", b, excludes)) return -1;
    for (ValueCheck& check : excludes) {
        if (PySet_GET_SIZE(check.exact.get()) > 0 || check.decoded) e.excludes.push_back(std::move(check));
    }
    if (!pattern_checks(event_id, settings, b, e.patterns)) return -1;
    bool error = false;
    e.facility = code(event_id, settings, "message-syslog-facility", error);
    if (error) return -1;
    e.severity = code(event_id, settings, "message-syslog-priority", error);
    if (error) return -1;

    if (!add_field(e, b, "event", Ref::steal(PyUnicode_AsEncodedString(event_id, "utf-8", "replace")))) return -1;
    if (e.facility && !add_field(e, b, "facility", code_text(e.facility.get()), true)) return -1;
    if (e.severity && !add_field(e, b, "severity", code_text(e.severity.get()), true)) return -1;
    if (e.facility) {
        e.facility8 = Ref::steal(PyNumber_Multiply(e.facility.get(), t.eight.get()));
        if (!e.facility8) return -1;
        if (e.severity) {
            e.pri = Ref::steal(PyNumber_Add(e.facility8.get(), e.severity.get()));
            if (!e.pri) return -1;
        }
    }
    return 1;
}

/// The record index for an event's settings (-1: it matches nothing), built on first sight.
bool event_index(PyObject* settings, Build& b, Tables& t, long& index) {
    auto found = b.built.find(settings);
    if (found != b.built.end()) {
        index = found->second;
        return true;
    }
    Event e;
    const int made = build_event(settings, b, t, e);
    if (made < 0) return false;
    index = -1;
    if (made) {
        index = static_cast<long>(t.events.size());
        t.events.push_back(std::move(e));
    }
    b.held.push_back(Ref::borrow(settings));
    b.built.emplace(settings, index);
    return true;
}

/// Files one group's events under its value (exact bytes, or decoded text holding U+FFFD).
bool add_group(PyObject* group, PyObject* events, Build& b, Tables& t, PyObject* decoded) {
    Ref iter = Ref::steal(PyObject_GetIter(events));
    if (!iter) return false;
    std::vector<std::uint32_t> members;
    while (Ref settings = Ref::steal(PyIter_Next(iter.get()))) {
        long index;
        if (!event_index(settings.get(), b, t, index)) return false;
        if (index >= 0) members.push_back(static_cast<std::uint32_t>(index));
    }
    if (PyErr_Occurred()) return false;
    if (members.empty()) return true;
    Ref text = text_of(group);
    if (!text) return false;
    bool error = false;
    Ref raw = encoded(text.get(), error);
    if (error) return false;
    Ref number = Ref::steal(PyLong_FromSize_t(t.groups.size()));
    if (!number) return false;
    PyObject* into = nullptr;
    PyObject* key = nullptr;
    if (holds_replacement(text.get())) {
        into = decoded;
        key = text.get();
    } else if (raw) {
        into = t.exact.get();
        key = raw.get();
    } else {
        return true;  // lone surrogates: no decoded value can equal them
    }
    Dispatch dispatch;
    if (!build_dispatch(t, members, dispatch)) return false;
    if (PyDict_SetItem(into, key, number.get()) < 0) return false;
    t.groups.push_back(std::move(members));
    t.dispatch.push_back(std::move(dispatch));
    return true;
}

bool fill(Tables& t, Build& b, PyObject* groups) {
    const int truth = groups == Py_None ? 0 : PyObject_IsTrue(groups);
    if (truth <= 0) return truth == 0;
    Ref decoded = Ref::steal(PyDict_New());
    Ref items = decoded ? Ref::steal(PyMapping_Items(groups)) : Ref();
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        if (!is_pair(pair.get())) return false;
        if (!add_group(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1), b, t, decoded.get())) {
            return false;
        }
    }
    if (PyDict_GET_SIZE(decoded.get()) > 0) t.decoded = std::move(decoded);
    return true;
}

[[gnu::cold, gnu::noinline]] bool error_translation(const char* what) noexcept {
    PyErr_Format(PyExc_TypeError, "Matcher() argument 'translation': %s", what);
    return false;
}

/// A field name of the translation as the checks' shared key.
Ref translation_key(Build& b, PyObject* label) noexcept {
    if (!PyUnicode_Check(label)) return error_translation("the field names must be str"), Ref();
    Ref name = Ref::steal(PyUnicode_AsUTF8String(label));
    if (!name) return {};
    return Ref::borrow(PyDict_SetDefault(b.keys.get(), name.get(), name.get()));
}

/// The translation's tables, copied: bytes to bytes only, so that a read compares no other type.
bool set_translation(Tables& t, Build& b, PyObject* translation) noexcept {
    if (translation == Py_None) return true;
    if (!PyTuple_Check(translation) || PyTuple_GET_SIZE(translation) != 3) {
        return error_translation("must be (field, selector field, tables) or None");
    }
    Ref field = translation_key(b, PyTuple_GET_ITEM(translation, 0));
    Ref selector = field ? translation_key(b, PyTuple_GET_ITEM(translation, 1)) : Ref();
    if (!selector) return false;
    if (field.get() == selector.get()) return error_translation("a field cannot select its own table");
    Ref tables = Ref::steal(PyDict_New());
    Ref items = tables ? Ref::steal(PyMapping_Items(PyTuple_GET_ITEM(translation, 2))) : Ref();
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        if (!is_pair(pair.get())) return false;
        PyObject* choice = PyTuple_GET_ITEM(pair.get(), 0);
        Ref values = Ref::steal(PyMapping_Items(PyTuple_GET_ITEM(pair.get(), 1)));
        Ref table = values ? Ref::steal(PyDict_New()) : Ref();
        if (!table) return false;
        if (!PyBytes_CheckExact(choice)) return error_translation("the selector values must be bytes");
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(values.get()); ++j) {
            Ref one = Ref::borrow(PyList_GET_ITEM(values.get(), j));
            if (!is_pair(one.get())) return false;
            PyObject* from = PyTuple_GET_ITEM(one.get(), 0);
            PyObject* to = PyTuple_GET_ITEM(one.get(), 1);
            if (!PyBytes_CheckExact(from) || !PyBytes_CheckExact(to)) {
                return error_translation("the values and the values read must be bytes");
            }
            if (PyDict_SetItem(table.get(), from, to) < 0) return false;
        }
        if (PyDict_SetItem(tables.get(), choice, table.get()) < 0) return false;
    }
    t.translated_key = std::move(field);
    t.selector_key = std::move(selector);
    t.translations = std::move(tables);
    return true;
}

bool set_up(Tables& t, Build& b, PyObject* prefix, PyObject* factory, PyObject* on_step_limit) {
    if (!PyUnicode_Check(prefix)) {
        PyErr_Format(PyExc_TypeError, "Matcher() argument 'prefix' must be str, not %.200s", Py_TYPE(prefix)->tp_name);
        return false;
    }
    Ref raw_prefix = Ref::steal(PyUnicode_AsUTF8String(prefix));
    if (!raw_prefix) return false;
    const Py_ssize_t longest = PyBytes_GET_SIZE(raw_prefix.get()) + static_cast<Py_ssize_t>(sizeof "facility") - 1;
    if (longest > field_name_limit) {
        error_long_prefix(prefix, longest);
        return false;
    }
    b.held.push_back(raw_prefix);
    b.prefix = raw_prefix.get();
    b.factory = factory == Py_None ? nullptr : factory;
    b.keys = Ref::steal(PyDict_New());
    b.shared = Ref::steal(PyDict_New());
    if (!b.keys || !b.shared) return false;
    Ref collections = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref re = collections ? Ref::steal(PyImport_ImportModule("re")) : Ref();
    if (!re) return false;
    b.mapping_abc = Ref::steal(PyObject_GetAttrString(collections.get(), "Mapping"));
    b.re_compile = Ref::steal(PyObject_GetAttrString(re.get(), "compile"));
    b.re_pattern = Ref::steal(PyObject_GetAttrString(re.get(), "Pattern"));
    if (!b.mapping_abc || !b.re_compile || !b.re_pattern) return false;
    t.name_search = intern("search");
    t.name_set_pri = intern("set_pri");
    t.key_facility_num = Ref::steal(PyBytes_FromString("FACILITY_NUM"));
    t.key_level_num = Ref::steal(PyBytes_FromString("LEVEL_NUM"));
    t.empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    t.eight = Ref::steal(PyLong_FromLong(8));
    t.exact = Ref::steal(PyDict_New());
    if (!t.name_search || !t.name_set_pri || !t.key_facility_num || !t.key_level_num || !t.empty || !t.eight ||
        !t.exact) {
        return false;
    }
    b.name_search = t.name_search;
    if (on_step_limit != Py_None) t.on_step_limit = Ref::borrow(on_step_limit);
    return true;
}

}  // namespace

Tables* build_tables(PyObject* groups, PyObject* prefix, PyObject* pattern_factory, PyObject* on_step_limit,
                     PyObject* translation) noexcept {
    return guarded<Tables*>(nullptr, [&]() -> Tables* {
        auto t = std::make_unique<Tables>();
        Build b;
        if (!set_up(*t, b, prefix, pattern_factory, on_step_limit) || !set_translation(*t, b, translation) ||
            !fill(*t, b, groups)) {
            return nullptr;
        }
        return t.release();
    });
}

}  // namespace orvik::matcher
