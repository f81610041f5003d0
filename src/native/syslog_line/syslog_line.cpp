// mod_orvik_syslog_line: the fields syslog-ng gives one RFC 3164 line, as its default parser reads
// it with keep-hostname(yes).
//
// In Python terms, fields(line, host, transport_fields, keeps_bad_priority) is
// message_lines.syslog_fields(line, local_host=host, reading=Reading(transport_fields,
// keeps_bad_priority)), with None where that raises LineError (a malformed <PRI> the daemon
// refuses).  It exists for readers of many lines (orvik-events scan), where the Python reader is
// most of the time; the tests hold the two equal, and the Python one equal to the daemon.

#include "common/pyref.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace orvik::syslog_line {
namespace {

using orvik::Ref;
using Bytes = std::string_view;

constexpr char space = ' ';
// syslog-ng keeps a host name in a fixed buffer; a longer word is no host name.
constexpr size_t host_limit = 255;
// Messages read without a priority of their own get user.notice.
constexpr unsigned default_pri = 13;

constexpr std::array<Bytes, 24> facility_names = {
    "kern",     "user",   "mail",   "daemon", "auth",    "syslog", "lpr",    "news",
    "uucp",     "cron",   "authpriv", "ftp",  "ntp",     "security", "console", "solaris-cron",
    "local0",   "local1", "local2", "local3", "local4",  "local5", "local6", "local7",
};
constexpr std::array<Bytes, 8> level_names = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
constexpr std::array<Bytes, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_alpha(char c) noexcept { return is_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) noexcept { return is_upper(c) ? static_cast<char>(c | 0x20) : c; }

/// Whether ``count`` digits stand at ``pos``.
bool digits_at(Bytes line, size_t pos, size_t count) noexcept {
    if (pos + count > line.size()) return false;
    for (size_t i = pos; i < pos + count; ++i) {
        if (!is_digit(line[i])) return false;
    }
    return true;
}

bool char_at(Bytes line, size_t pos, char c) noexcept { return pos < line.size() && line[pos] == c; }

/// HH:MM:SS at ``pos``.
bool clock_at(Bytes line, size_t pos) noexcept {
    return digits_at(line, pos, 2) && char_at(line, pos + 2, ':') && digits_at(line, pos + 3, 2) &&
           char_at(line, pos + 5, ':') && digits_at(line, pos + 6, 2);
}

/// ``.`` and any digits at ``pos``: where they end (``pos`` without the dot).
size_t fraction_end(Bytes line, size_t pos) noexcept {
    if (!char_at(line, pos, '.')) return pos;
    ++pos;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
    return pos;
}

/// The end of a BSD time stamp at ``pos`` ("Mmm dd [yyyy ]hh:mm:ss[.fff][ yyyy]"); 0 for none.
/// Day: two digits or a blank and a digit; the time has two digits each; ranges are not checked.
size_t bsd_stamp_end(Bytes line, size_t pos) noexcept {
    if (pos + 7 > line.size() || !is_upper(line[pos]) || !is_alpha(line[pos + 1]) || !is_alpha(line[pos + 2])) {
        return 0;
    }
    const char month[3] = {lower(line[pos]), lower(line[pos + 1]), lower(line[pos + 2])};
    bool known = false;
    for (Bytes name : months) known = known || name == Bytes(month, 3);
    if (!known || line[pos + 3] != space || !(line[pos + 4] == space || is_digit(line[pos + 4])) ||
        !is_digit(line[pos + 5]) || line[pos + 6] != space) {
        return 0;
    }
    const size_t at = pos + 7;
    // The year before the time: a fraction after it makes it no stamp of this form.
    if (digits_at(line, at, 4) && char_at(line, at + 4, space) && clock_at(line, at + 5)) {
        return char_at(line, at + 13, '.') ? 0 : at + 13;
    }
    if (!clock_at(line, at)) return 0;
    size_t end = fraction_end(line, at + 8);
    // The year after the time, only where a blank follows it.
    if (char_at(line, end, space) && digits_at(line, end + 1, 4) && char_at(line, end + 5, space)) end += 5;
    return end;
}

/// The end of an ISO 8601 time stamp at ``pos``; 0 for none.
size_t iso_stamp_end(Bytes line, size_t pos) noexcept {
    if (!(digits_at(line, pos, 4) && char_at(line, pos + 4, '-') && digits_at(line, pos + 5, 2) &&
          char_at(line, pos + 7, '-') && digits_at(line, pos + 8, 2) && pos + 10 < line.size() &&
          (line[pos + 10] == 'T' || line[pos + 10] == space) && clock_at(line, pos + 11))) {
        return 0;
    }
    size_t end = fraction_end(line, pos + 19);
    if (char_at(line, end, 'Z')) return end + 1;
    if (end < line.size() && (line[end] == '+' || line[end] == '-') && digits_at(line, end + 1, 2) &&
        char_at(line, end + 3, ':') && digits_at(line, end + 4, 2)) {
        return end + 6;
    }
    return end;
}

size_t stamp_end(Bytes line, size_t pos) noexcept {
    const size_t end = bsd_stamp_end(line, pos);
    return end != 0 ? end : iso_stamp_end(line, pos);
}

size_t skip_blanks(Bytes line, size_t pos) noexcept {
    while (pos < line.size() && line[pos] == space) ++pos;
    return pos;
}

// ------------------------------------------------------------------ the dict

// The names and the values every line shares, made once at module exec: most of a line's pairs
// are these, and a reader of many lines would otherwise make each of them anew.  A line's names
// always come in this order, whichever of them it has.
enum Name : size_t {
    transport_key, msgformat_key, host_key, sequence_key, program_key, pid_key, msghdr_key, message_key,
    facility_key, level_key, facility_num_key, level_num_key, pri_key,
    key_count,
    file_transport = key_count, rfc3164, kernel,
    name_count,
};
constexpr std::array<Bytes, name_count> name_texts = {
    "TRANSPORT", "MSGFORMAT", "HOST", ".SDATA.meta.sequenceId", "PROGRAM", "PID", "LEGACY_MSGHDR", "MESSAGE",
    "FACILITY", "LEVEL", "FACILITY_NUM", "LEVEL_NUM", "PRI", "local+file", "rfc3164", "kernel",
};
// Decimal texts of the numbers below this: every facility and level number, the usual priorities.
constexpr unsigned cached_numbers = 256;

struct ModuleState {
    PyObject* names[name_count];
    PyObject* facilities[facility_names.size()];
    PyObject* levels[level_names.size()];
    PyObject* numbers[cached_numbers];
};

ModuleState* state_of(PyObject* module) noexcept { return static_cast<ModuleState*>(PyModule_GetState(module)); }

/// Every object the state holds, for the collector and for clearing.
template <typename Visit>
int each_object(ModuleState& state, Visit&& visit) noexcept {
    for (PyObject*& name : state.names) {
        if (int r = visit(name)) return r;
    }
    for (PyObject*& name : state.facilities) {
        if (int r = visit(name)) return r;
    }
    for (PyObject*& name : state.levels) {
        if (int r = visit(name)) return r;
    }
    for (PyObject*& number : state.numbers) {
        if (int r = visit(number)) return r;
    }
    return 0;
}

Ref bytes_of(Bytes text) noexcept {
    return Ref::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Bytes bytes_view(PyObject* bytes) noexcept {
    return Bytes(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

/// A number's decimal digits.
Bytes decimal(unsigned number, std::array<char, 8>& text) noexcept {
    size_t at = text.size();
    do {
        text[--at] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0 && at > 0);
    return Bytes(text.data() + at, text.size() - at);
}

/// The host and program names of the line before, given again where the next line has the same:
/// most lines of a file share their host, many their program.
struct Recent {
    Ref host;
    Ref program;
};

/// The values of one line, by name, and then its dict.
struct Fields {
    ModuleState& state;
    Recent& recent;
    // The PROGRAM values of the lines wanted whole (a set), or null for every line; ``outside``
    // says that this line's is none of them.
    PyObject* groups = nullptr;
    bool outside = false;
    std::array<Ref, key_count> values{};

    bool put(Name key, PyObject* value) noexcept {
        values[key] = Ref::borrow(value);
        return true;
    }
    bool put(Name key, Bytes value) noexcept {
        values[key] = bytes_of(value);
        return bool(values[key]);
    }
    /// ``value``, or the object of the line before where it reads the same.
    bool put_again(Name key, Bytes value, Ref& before) noexcept {
        if (!before || bytes_view(before.get()) != value) {
            before = bytes_of(value);
            if (!before) return false;
        }
        values[key] = before;
        return true;
    }
    bool put_number(Name key, unsigned number) noexcept {
        if (number < cached_numbers) return put(key, state.numbers[number]);
        std::array<char, 8> text{};
        return put(key, decimal(number, text));
    }
    /// FACILITY, LEVEL, FACILITY_NUM, LEVEL_NUM and PRI of ``pri``: the facility read through
    /// the 0x3f8 mask, as syslog's LOG_FACMASK, one without a name in hex; PRI is the number read.
    bool put_priority(unsigned pri) noexcept {
        const unsigned facility = (pri & 0x3F8) >> 3;
        const unsigned level = pri & 7;
        bool named;
        if (facility < facility_names.size()) {
            named = put(facility_key, state.facilities[facility]);
        } else {
            constexpr char digits[] = "0123456789abcdef";
            const char hex[2] = {digits[facility >> 4], digits[facility & 15]};
            named = put(facility_key, Bytes(hex, 2));
        }
        return named && put(level_key, state.levels[level]) && put_number(facility_num_key, facility) &&
               put_number(level_num_key, level) && put_number(pri_key, pri);
    }

    /// Whether the line is wanted whole; false with an exception set on failure.
    bool check_program() noexcept {
        if (!groups) return true;
        const int found = PySet_Contains(groups, values[program_key].get());
        outside = found == 0;
        return found >= 0;
    }

    /// The line's dict, its names in their order; null with an exception set on failure.
    Ref dict() noexcept {
        Ref out = Ref::steal(PyDict_New());
        if (!out) return out;
        for (size_t key = 0; key < key_count; ++key) {
            if (values[key] && PyDict_SetItem(out.get(), state.names[key], values[key].get()) < 0) return Ref();
        }
        return out;
    }
};

/// The fields of ``raw``; false with an exception set on failure.  ``refused`` is set for a
/// malformed <PRI> where syslog-ng refuses the line.
bool read_line(Fields& out, Bytes raw, PyObject* host, bool transport_fields, bool keeps_bad_priority,
               bool& refused) noexcept {
    const size_t n = raw.size();
    if (transport_fields && (!out.put(transport_key, out.state.names[file_transport]) ||
                             !out.put(msgformat_key, out.state.names[rfc3164]))) {
        return false;
    }
    size_t pos = 0;
    unsigned pri = default_pri;
    if (n > 0 && raw[0] == '<') {
        size_t close = 1;
        // syslog-ng stores the priority in 16 bits.
        unsigned number = 0;
        while (close < n && is_digit(raw[close])) {
            number = (number * 10 + static_cast<unsigned>(raw[close] - '0')) & 0xFFFF;
            ++close;
        }
        if (close >= n || raw[close] != '>') {
            if (!keeps_bad_priority) {
                refused = true;
                return true;
            }
            return out.put(host_key, host) && out.put(message_key, raw) && out.put_priority(default_pri);
        }
        pri = number;
        pos = close + 1;
    }
    // A Cisco-style sequence number ("<13>123: ..."), kept as structured data.
    {
        size_t end = pos;
        while (end < n && is_digit(raw[end])) ++end;
        if (char_at(raw, end, ':') && char_at(raw, end + 1, space)) {
            if (!out.put(sequence_key, raw.substr(pos, end - pos))) return false;
            pos = end + 2;
        }
    }
    pos = skip_blanks(raw, pos);
    const size_t end = stamp_end(raw, pos);
    const bool stamped = end != 0;
    bool has_host = false;
    if (stamped) {
        pos = end;
        if (char_at(raw, pos, ':')) ++pos;
        pos = skip_blanks(raw, pos);
        size_t word = pos;
        // A colon belongs to the name only while it may still be an IPv6 address (groups of at
        // most four hex digits).
        bool address = true;
        unsigned group = 0;
        while (word < n && raw[word] != space && raw[word] != '[' && word - pos < host_limit) {
            if (raw[word] == ':') {
                if (!address) break;
                group = 0;
            } else {
                ++group;
                if (!is_hex(raw[word]) || group > 4) address = false;
            }
            ++word;
        }
        if (char_at(raw, word, space)) {
            if (!out.put_again(host_key, raw.substr(pos, word - pos), out.recent.host)) return false;
            has_host = true;
            pos = skip_blanks(raw, word);
        }
    }
    if (!has_host) out.put(host_key, host);
    if (!stamped && (pri & 0x3F8) == 0) {
        // A kernel-facility line without a time stamp is read as the kernel's own (/dev/kmsg).
        return out.put(program_key, out.state.names[kernel]) && out.check_program() &&
               (out.outside || (out.put(message_key, raw.substr(pos)) && out.put_priority(pri)));
    }
    const size_t header = pos;
    while (pos < n && raw[pos] != space && raw[pos] != '[' && raw[pos] != ':') ++pos;
    if (!out.put_again(program_key, raw.substr(header, pos - header), out.recent.program) || !out.check_program()) {
        return false;
    }
    if (out.outside) return true;
    if (char_at(raw, pos, '[')) {
        const size_t pid_start = pos + 1;
        while (pos < n && raw[pos] != space && raw[pos] != ']' && raw[pos] != ':') ++pos;
        if (pos < n && !out.put(pid_key, raw.substr(pid_start, pos - pid_start))) return false;
        if (char_at(raw, pos, ']')) ++pos;
    }
    if (char_at(raw, pos, ':')) ++pos;
    if (char_at(raw, pos, space)) ++pos;
    return out.put(msghdr_key, raw.substr(header, pos - header)) && out.put(message_key, raw.substr(pos)) &&
           out.put_priority(pri);
}

/// A whole <PRI> of one to four digits at the start: the lines a syslog file holds.
bool has_priority(Bytes line) noexcept {
    if (line.size() < 3 || line[0] != '<') return false;
    size_t close = 1;
    while (close < line.size() && close <= 5 && is_digit(line[close])) ++close;
    return close > 1 && close <= 5 && char_at(line, close, '>');
}

/// The time stamp syslog-ng's default file template starts a line with: "Mmm dd hh:mm:ss " (BSD)
/// or, with ts-format(iso), "yyyy-mm-ddThh:mm:ss[.f…](Z|±hh:mm) ".
bool has_file_stamp(Bytes line) noexcept {
    constexpr std::array<Bytes, 12> titles = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (line.size() >= 16) {
        bool month = false;
        for (Bytes title : titles) month = month || line.substr(0, 3) == title;
        if (month && line[3] == space && (line[4] == space || is_digit(line[4])) && is_digit(line[5]) &&
            line[6] == space && clock_at(line, 7) && line[15] == space) {
            return true;
        }
    }
    if (!(digits_at(line, 0, 4) && char_at(line, 4, '-') && digits_at(line, 5, 2) && char_at(line, 7, '-') &&
          digits_at(line, 8, 2) && char_at(line, 10, 'T') && clock_at(line, 11))) {
        return false;
    }
    size_t end = 19;
    if (char_at(line, end, '.') && end + 1 < line.size() && is_digit(line[end + 1])) end = fraction_end(line, end);
    if (char_at(line, end, 'Z')) {
        ++end;
    } else if (end < line.size() && (line[end] == '+' || line[end] == '-') && digits_at(line, end + 1, 2) &&
               char_at(line, end + 3, ':') && digits_at(line, end + 4, 2)) {
        end += 6;
    } else {
        return false;
    }
    return char_at(line, end, space);
}

Bytes without_line_end(Bytes line, bool carriage_return) noexcept {
    while (!line.empty() && (line.back() == '\n' || (carriage_return && line.back() == '\r'))) line.remove_suffix(1);
    return line;
}

/// fields(line, host, transport_fields, keeps_bad_priority, /)
PyObject* mod_fields(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 4 || !PyBytes_Check(args[0]) || !PyBytes_Check(args[1]) || !PyBool_Check(args[2]) ||
        !PyBool_Check(args[3])) {
        PyErr_SetString(PyExc_TypeError,
                        "fields() takes the line and the host name (bytes), transport_fields and keeps_bad_priority "
                        "(bool)");
        return nullptr;
    }
    Recent recent;
    Fields out{*state_of(module), recent};
    bool refused = false;
    if (!read_line(out, without_line_end(bytes_view(args[0]), false), args[1], args[2] == Py_True,
                   args[3] == Py_True, refused)) {
        return nullptr;
    }
    if (refused) Py_RETURN_NONE;
    return give(out.dict());
}

/// read_lines(lines, start, host, transport_fields, file_template, groups, /)
PyObject* mod_read_lines(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 6 || !PyList_Check(args[0]) || !PyLong_Check(args[1]) || !PyBytes_Check(args[2]) ||
        !PyBool_Check(args[3]) || !PyBool_Check(args[4]) || !(args[5] == Py_None || PyAnySet_Check(args[5]))) {
        PyErr_SetString(PyExc_TypeError,
                        "read_lines() takes a list of lines, the index to start at (int), the host name (bytes), "
                        "transport_fields and file_template (bool), and a set of programs or None");
        return nullptr;
    }
    PyObject* lines = args[0];
    const Py_ssize_t start = PyLong_AsSsize_t(args[1]);
    if (start == -1 && PyErr_Occurred()) return nullptr;
    if (start < 0) {
        PyErr_SetString(PyExc_ValueError, "read_lines() start must not be negative");
        return nullptr;
    }
    PyObject* host = args[2];
    const bool transport_fields = args[3] == Py_True;
    const bool file_template = args[4] == Py_True;
    PyObject* groups = args[5] == Py_None ? nullptr : args[5];
    ModuleState& state = *state_of(module);
    Ref read = Ref::steal(PyList_New(0));
    if (!read) return nullptr;
    Recent recent;
    // The list's size is read again at every step: a finaliser run by an allocation may change it.
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(lines); ++i) {
        const Ref line = Ref::borrow(PyList_GET_ITEM(lines, i));
        if (!PyBytes_Check(line.get())) {
            PyErr_Format(PyExc_TypeError, "read_lines() takes bytes lines, not %.200s", Py_TYPE(line.get())->tp_name);
            return nullptr;
        }
        const Bytes raw = without_line_end(bytes_view(line.get()), true);
        if (!(file_template ? has_file_stamp(raw) : has_priority(raw))) break;
        Fields out{state, recent, groups};
        // A whole <PRI> is never refused.
        bool refused = false;
        if (!read_line(out, raw, host, transport_fields, false, refused)) return nullptr;
        const Ref fields = out.outside ? out.values[program_key] : out.dict();
        if (!fields || PyList_Append(read.get(), fields.get()) < 0) return nullptr;
    }
    return give(std::move(read));
}

PyMethodDef module_methods[] = {
    {"fields", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mod_fields)), METH_FASTCALL,
     PyDoc_STR("fields(line, host, transport_fields, keeps_bad_priority, /)\n--\n\nThe fields syslog-ng gives one "
               "RFC 3164 line, all bytes; None for a line with a malformed <PRI> that syslog-ng refuses.")},
    {"read_lines", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mod_read_lines)), METH_FASTCALL,
     PyDoc_STR("read_lines(lines, start, host, transport_fields, file_template, groups, /)\n--\n\nThe fields "
               "of lines[start], lines[start + 1] and on, as fields() gives them, up to the first line that is "
               "not of the kind asked for (with file_template, lines of syslog-ng's default file template, else "
               "lines with a <PRI> of one to four digits); a line's PROGRAM alone where groups (a set) does "
               "not hold it.")},
    {nullptr, nullptr, 0, nullptr},
};

int mod_exec(PyObject* module) noexcept {
    ModuleState& state = *state_of(module);
    auto make = [](PyObject*& slot, Bytes text) noexcept {
        slot = bytes_of(text).release();
        return slot != nullptr;
    };
    for (size_t i = 0; i < name_count; ++i) {
        if (!make(state.names[i], name_texts[i])) return -1;
    }
    for (size_t i = 0; i < facility_names.size(); ++i) {
        if (!make(state.facilities[i], facility_names[i])) return -1;
    }
    for (size_t i = 0; i < level_names.size(); ++i) {
        if (!make(state.levels[i], level_names[i])) return -1;
    }
    for (unsigned i = 0; i < cached_numbers; ++i) {
        std::array<char, 8> text{};
        if (!make(state.numbers[i], decimal(i, text))) return -1;
    }
    return 0;
}

int mod_traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* state = state_of(module);
    if (!state) return 0;
    return each_object(*state, [&](PyObject* obj) noexcept -> int {
        Py_VISIT(obj);
        return 0;
    });
}

int mod_clear(PyObject* module) noexcept {
    ModuleState* state = state_of(module);
    if (!state) return 0;
    return each_object(*state, [](PyObject*& obj) noexcept {
        Py_CLEAR(obj);
        return 0;
    });
}

void mod_free(void* module) noexcept { mod_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(mod_exec)},
    {0, nullptr},
};

PyModuleDef syslog_line_def = {
    PyModuleDef_HEAD_INIT,
    "mod_orvik_syslog_line",
    PyDoc_STR("The fields syslog-ng gives one RFC 3164 line, read natively for readers of many lines."),
    sizeof(ModuleState),
    module_methods,
    module_slots,
    mod_traverse,
    mod_clear,
    mod_free,
};

}  // namespace
}  // namespace orvik::syslog_line

PyMODINIT_FUNC PyInit_mod_orvik_syslog_line() { return PyModuleDef_Init(&orvik::syslog_line::syslog_line_def); }
