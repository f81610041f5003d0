// mod_orvik_audit_record: the fields syslog-ng 3.38 gives one raw auditd record, read with
// flags(no-parse) and parsed by linux-audit-parser(prefix(".auditd.")).
//
// In Python terms, fields(line, host) is message_lines.audit_fields(line, local_host=host):
// the same key=value scanner, the same hex decoding of the fields the kernel encodes, the same
// dict.  It exists for readers of many records (orvik-events scan), where the Python scanner is
// most of the time; the tests hold the two equal, and equal to the daemon.

#include "common/audit_record_start.hpp"
#include "common/pyref.hpp"

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace orvik::audit_record {
namespace {

using orvik::Ref;
using Bytes = std::string_view;

constexpr char space = ' ';
constexpr Bytes prefix = ".auditd.";

bool is_key_char(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

bool is_hex(unsigned char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(unsigned char c) noexcept {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// ------------------------------------------------------------------ the key=value scanner

/// The key ending at the '=' at ``equals`` (blanks before it allowed), not below ``floor``.
std::pair<size_t, size_t> key_before(Bytes line, size_t equals, size_t floor) noexcept {
    size_t end = equals;
    while (end > floor && line[end - 1] == space) --end;
    size_t start = end;
    while (start > floor && is_key_char(static_cast<unsigned char>(line[start - 1]))) --start;
    return {start, end};
}

/// Whether a key and its '=' start right after the space at ``at``.
bool key_follows(Bytes line, size_t at) noexcept {
    size_t i = at + 1;
    const size_t n = line.size();
    while (i < n && line[i] == space) ++i;
    const size_t start = i;
    while (i < n && is_key_char(static_cast<unsigned char>(line[i]))) ++i;
    if (i == start) return false;
    while (i < n && line[i] == space) ++i;
    return i < n && line[i] == '=';
}

/// The quoted value opening at ``start``, unescaped, into ``out``; the index of its closing
/// quote, or npos when it is not closed.
size_t unquote(Bytes line, size_t start, std::string& out) {
    const char quote = line[start];
    const size_t n = line.size();
    out.clear();
    for (size_t i = start + 1; i < n;) {
        const char ch = line[i];
        if (ch == quote) return i;
        if (ch == '\\' && i + 1 < n) {
            const char next = line[i + 1];
            switch (next) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case '\\': out += '\\'; break;
                default:
                    if (next == quote) {
                        out += quote;
                    } else {
                        out += line.substr(i, 2);
                    }
            }
            i += 2;
            continue;
        }
        out += ch;
        ++i;
    }
    return Bytes::npos;
}

// ------------------------------------------------------------------ hex-encoded values

bool is_hex_field(Bytes key) noexcept {
    static constexpr Bytes names[] = {"name", "proctitle", "comm", "dir", "path", "data", "old", "new", "ocomm"};
    for (Bytes name : names) {
        if (key == name) return true;
    }
    // execve's arguments: a0, a1, ... (and any field named a<digit>...).
    return key.size() > 1 && key[0] == 'a' && key[1] >= '0' && key[1] <= '9';
}

/// Whether ``text`` is UTF-8 as Python's strict decoder reads it (no surrogates, no overlong
/// forms, nothing past U+10FFFF).
bool is_utf8(Bytes text) noexcept {
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t low;
        uint32_t code;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, low = 0x80, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, low = 0x800, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, low = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

/// What the kernel encodes: a quote, a control character, a blank or anything above 0x7e.
bool needs_hex(Bytes text) noexcept {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c < 0x21 || c > 0x7E) return true;
    }
    return false;
}

/// A hex-encoded value of a field the kernel encodes, decoded into ``out`` when it decodes to
/// UTF-8 text the kernel would have had to encode; false to keep the value as written.
bool decode_hex(Bytes key, Bytes value, std::string& out) {
    if (!is_hex_field(key) || value.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < value.size(); i += 2) {
        const auto high = static_cast<unsigned char>(value[i]);
        const auto low = static_cast<unsigned char>(value[i + 1]);
        if (!is_hex(high) || !is_hex(low)) return false;
        const char byte = static_cast<char>(hex_value(high) << 4 | hex_value(low));
        // NUL separates proctitle's arguments; it becomes a tab.
        out += byte == '\0' ? '\t' : byte;
    }
    return is_utf8(out) && needs_hex(out);
}

// ------------------------------------------------------------------ the dict

// The names and values every record has, made once at module exec.
enum Name : size_t {
    host_key, message_key, facility_key, level_key, facility_num_key, level_num_key, pri_key,
    user, notice, user_num, notice_num, user_notice,
    name_count,
};
constexpr Bytes name_texts[name_count] = {
    "HOST", "MESSAGE", "FACILITY", "LEVEL", "FACILITY_NUM", "LEVEL_NUM", "PRI", "user", "notice", "1", "5", "13",
};
// The .auditd. keys last made, by a hash of the field name: a log has a few dozen field names,
// each in most records; a slot taken by another name is made anew, so the cache stays this size.
constexpr size_t key_slots = 256;

struct ModuleState {
    PyObject* names[name_count];
    PyObject* keys[key_slots];
};

ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

Ref bytes_of(Bytes text) noexcept {
    return Ref::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Bytes text_of(PyObject* bytes) noexcept {
    return Bytes(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

/// What one call writes: the dict, through the module's shared names and keys.
struct Out {
    PyObject* fields;
    ModuleState& state;

    bool put(PyObject* key, PyObject* value) const noexcept { return PyDict_SetItem(fields, key, value) == 0; }
    bool put(Name key, Name value) const noexcept { return put(state.names[key], state.names[value]); }
    bool put(PyObject* key, Bytes value) const noexcept {
        Ref v = bytes_of(value);
        return v && put(key, v.get());
    }

    /// The key ``.auditd.`` + ``name``: the cached one, else made (and cached).
    PyObject* key(Bytes name, std::string& text) const noexcept {
        uint32_t hash = 2166136261u;
        for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        PyObject*& slot = state.keys[hash % key_slots];
        if (slot && text_of(slot).substr(prefix.size()) == name) return slot;
        try {
            text.assign(prefix);
            text.append(name);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return nullptr;
        }
        Ref made = bytes_of(text);
        if (!made) return nullptr;
        Py_XSETREF(slot, made.release());
        return slot;
    }
};

/// Every (.auditd.key, value) of the record into ``out``, in line order.
bool put_pairs(const Out& out, Bytes line) {
    const size_t n = line.size();
    std::string key_text;
    std::string decoded;
    size_t pos = 0;
    auto emit = [&](size_t start, size_t end, Bytes value, bool quoted) {
        const Bytes name = line.substr(start, end - start);
        PyObject* key = out.key(name, key_text);
        if (!key) return false;
        if (!quoted && decode_hex(name, value, decoded)) return out.put(key, decoded);
        return out.put(key, value);
    };
    for (;;) {
        size_t equals = line.find('=', pos);
        size_t start = 0;
        size_t end = 0;
        while (equals != Bytes::npos) {
            std::tie(start, end) = key_before(line, equals, pos);
            if (end > start) break;
            equals = line.find('=', equals + 1);
        }
        if (equals == Bytes::npos) return true;
        pos = equals + 1;
        size_t value_start = pos;
        while (value_start < n && line[value_start] == space) ++value_start;
        if (value_start < n && (line[value_start] == '"' || line[value_start] == '\'')) {
            std::string unquoted;
            const size_t close = unquote(line, value_start, unquoted);
            if (close != Bytes::npos && (close + 1 == n || line[close + 1] == space)) {
                if (!emit(start, end, unquoted, true)) return false;
                pos = close + 1;
                continue;
            }
            Bytes value;
            if (close == Bytes::npos) {
                // Unterminated: the rest of the line, quote and all.
                value = line.substr(value_start);
            } else {
                // Text glued to the closing quote: taken as written, up to and with the next space.
                const size_t blank = line.find(space, close + 1);
                value = blank == Bytes::npos ? line.substr(value_start) : line.substr(value_start, blank + 1 - value_start);
            }
            if (!emit(start, end, value, false)) return false;
            pos = value_start + 1;
            continue;
        }
        size_t i = pos;
        while (i < n && !(line[i] == space && key_follows(line, i))) ++i;
        Bytes value = line.substr(pos, i - pos);
        while (!value.empty() && value.front() == space) value.remove_prefix(1);
        while (!value.empty() && value.back() == space) value.remove_suffix(1);
        if (!emit(start, end, value, false)) return false;
        pos = i;
    }
}

/// The fields of ``record`` into a new dict, MESSAGE ``message``.
PyObject* record_fields(PyObject* module, Bytes record, Bytes message, PyObject* host) noexcept {
    Ref fields = Ref::steal(PyDict_New());
    if (!fields) return nullptr;
    const Out out{fields.get(), *state_of(module)};
    const auto& names = out.state.names;
    try {
        if (!out.put(names[host_key], host) || !out.put(names[message_key], message) || !put_pairs(out, record)) {
            return nullptr;
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    // Records carry no priority: user.notice.
    if (!out.put(facility_key, user) || !out.put(level_key, notice) || !out.put(facility_num_key, user_num) ||
        !out.put(level_num_key, notice_num) || !out.put(pri_key, user_notice)) {
        return nullptr;
    }
    return give(std::move(fields));
}

/// Whether ``line`` starts as an auditd record.
bool starts_as_record(Bytes line) noexcept {
    audit::Start ignored;
    return audit::record_start(line, ignored);
}

/// fields(line, host, /): the fields of one RAW audit record as syslog-ng gives them.
PyObject* mod_fields(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyBytes_Check(args[0]) || !PyBytes_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "fields() takes two bytes arguments: the record and the host name");
        return nullptr;
    }
    Bytes line(PyBytes_AS_STRING(args[0]), static_cast<size_t>(PyBytes_GET_SIZE(args[0])));
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return record_fields(module, line, line, args[1]);
}

/// log_line(line, host, /): a line of audit.log, RAW or ENRICHED.
PyObject* mod_log_line(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyBytes_Check(args[0]) || !PyBytes_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "log_line() takes two bytes arguments: the line and the host name");
        return nullptr;
    }
    const Bytes line(PyBytes_AS_STRING(args[0]), static_cast<size_t>(PyBytes_GET_SIZE(args[0])));
    if (!starts_as_record(line)) Py_RETURN_NONE;
    // ENRICHED: the names auditd resolved follow a U+001D; the parser reads the record before it,
    // MESSAGE keeps the whole line.
    const Bytes record = line.substr(0, line.find('\x1d'));
    Bytes trimmed = record;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
    return record_fields(module, trimmed, record.size() == line.size() ? trimmed : line, args[1]);
}

PyMethodDef module_methods[] = {
    {"fields", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mod_fields)), METH_FASTCALL,
     PyDoc_STR("fields(line, host, /)\n--\n\nThe fields syslog-ng gives one RAW audit record: every .auditd. field, "
               "MESSAGE, HOST and the priority macros of user.notice, all bytes.")},
    {"log_line", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mod_log_line)), METH_FASTCALL,
     PyDoc_STR("log_line(line, host, /)\n--\n\nThe fields of a line of audit.log, RAW or ENRICHED: those of "
               "fields() for the record before any U+001D, with MESSAGE the whole line; None for a line that does "
               "not start as an auditd record.")},
    {nullptr, nullptr, 0, nullptr},
};

int mod_exec(PyObject* module) noexcept {
    ModuleState& state = *state_of(module);
    for (size_t i = 0; i < name_count; ++i) {
        state.names[i] = bytes_of(name_texts[i]).release();
        if (!state.names[i]) return -1;
    }
    return 0;
}

int mod_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* state = state_of(module);
    if (!state) return 0;
    for (PyObject* name : state->names) Py_VISIT(name);
    for (PyObject* key : state->keys) Py_VISIT(key);
    return 0;
}

int mod_clear(PyObject* module) noexcept {
    ModuleState* state = state_of(module);
    if (!state) return 0;
    for (PyObject*& name : state->names) Py_CLEAR(name);
    for (PyObject*& key : state->keys) Py_CLEAR(key);
    return 0;
}

void mod_free(void* module) noexcept { mod_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(mod_exec)},
    {0, nullptr},
};

PyModuleDef audit_record_def = {
    PyModuleDef_HEAD_INIT,
    "mod_orvik_audit_record",
    PyDoc_STR("The fields syslog-ng gives one raw auditd record, read natively for readers of many records."),
    sizeof(ModuleState),
    module_methods,
    module_slots,
    mod_traverse,
    mod_clear,
    mod_free,
};

}  // namespace
}  // namespace orvik::audit_record

PyMODINIT_FUNC PyInit_mod_orvik_audit_record() { return PyModuleDef_Init(&orvik::audit_record::audit_record_def); }
