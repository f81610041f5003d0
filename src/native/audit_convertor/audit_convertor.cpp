// The audit convertor: module syslog_ng_mod_orvik.config.mod_orvik_audit_convertor.
//
// In Python terms it is one final class, ModOrvikAuditConvertor, whose methods turn the words
// that audit's interpreted output prints (syscall names, open-flag words) into the values that
// raw audit records carry (the decimal syscall number, the hexadecimal a2 of open/openat), and
// back. The tables come from the system headers at build time (gen_audit_tables.py), so they
// hold the build architecture's numbers. An x86_64 build also holds the table of its 32-bit
// interface, whose records carry arch=40000003 and numbers of their own.

#include "common/pyref.hpp"

#include <asm/unistd.h>
#include <fcntl.h>
#include <linux/audit.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>

namespace {

// ---------------------------------------------------------------------------------- tables

struct SyscallMacro {
    std::string_view name;
    unsigned long number;
    bool audit_name;  // the name audit's tools print, preferred when naming a number
};

constexpr auto syscall_macros = std::to_array<SyscallMacro>({
#include "audit_syscalls.inc"
});

// The 32-bit interface: i386 on x86_64, none elsewhere.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t compat_arch = AUDIT_ARCH_I386;
constexpr auto compat_syscall_macros = std::to_array<SyscallMacro>({
#include "audit_compat_syscalls.inc"
});
#else
constexpr std::uint32_t compat_arch = 0;
constexpr std::array<SyscallMacro, 0> compat_syscall_macros{};
#endif

struct FlagMacro {
    std::string_view name;
    std::string_view residual_name;  // audit's word for the bits of this macro that no flag names
    unsigned value;
    bool alias;  // defined as another O_ macro
};

constexpr FlagMacro flag_macros[] = {
#include "audit_open_flags.inc"
};

/// A table built at compile time with room for every candidate and the count that was kept.
template <typename T, std::size_t N>
struct Table {
    std::array<T, N> rows{};
    std::size_t size = 0;
    constexpr const T* begin() const { return rows.data(); }
    constexpr const T* end() const { return rows.data() + size; }
};

template <std::size_t N>
constexpr Table<SyscallMacro, N> sorted_by_name(const std::array<SyscallMacro, N>& rows) {
    Table<SyscallMacro, N> table;
    std::copy(rows.begin(), rows.end(), table.rows.begin());
    table.size = N;
    std::sort(table.rows.begin(), table.rows.end(),
              [](const SyscallMacro& a, const SyscallMacro& b) { return a.name < b.name; });
    return table;
}

template <std::size_t N>
constexpr bool names_unique(const Table<SyscallMacro, N>& table) {
    return std::adjacent_find(table.begin(), table.end(), [](const SyscallMacro& a, const SyscallMacro& b) {
               return a.name == b.name;
           }) == table.end();
}

/// One name per number: audit's own name first, then the first kernel name.
template <std::size_t N>
constexpr Table<SyscallMacro, N> sorted_by_number(const Table<SyscallMacro, N>& by_name) {
    Table<SyscallMacro, N> table = by_name;
    std::sort(table.rows.begin(), table.rows.end(),
              [](const SyscallMacro& a, const SyscallMacro& b) {
                  if (a.number != b.number) return a.number < b.number;
                  if (a.audit_name != b.audit_name) return a.audit_name;
                  return a.name < b.name;
              });
    auto last = std::unique(table.rows.begin(), table.rows.end(),
                            [](const SyscallMacro& a, const SyscallMacro& b) {
                                return a.number == b.number;
                            });
    table.size = static_cast<std::size_t>(last - table.rows.begin());
    return table;
}

constexpr auto syscalls_by_name = sorted_by_name(syscall_macros);
static_assert(names_unique(syscalls_by_name), "a syscall name is listed twice");
constexpr auto syscalls_by_number = sorted_by_number(syscalls_by_name);

constexpr auto compat_syscalls_by_name = sorted_by_name(compat_syscall_macros);
static_assert(names_unique(compat_syscalls_by_name), "a 32-bit syscall name is listed twice");
constexpr auto compat_syscalls_by_number = sorted_by_number(compat_syscalls_by_name);

struct FlagWord {
    std::string_view word;
    unsigned value;
};

/// The bits that a flag of its own names: these print under that flag's name.
constexpr unsigned named_bits = [] {
    unsigned bits = 0;
    for (const FlagMacro& m : flag_macros)
        if (!m.alias && std::has_single_bit(m.value)) bits |= m.value;
    return bits;
}();

/// What a compound flag (O_SYNC, O_TMPFILE) adds beyond named flags; audit prints it as "__NAME".
constexpr unsigned residual(const FlagMacro& m) { return m.alias ? 0u : m.value & ~named_bits; }

constexpr std::size_t residual_count =
    static_cast<std::size_t>(std::count_if(std::begin(flag_macros), std::end(flag_macros),
                                           [](const FlagMacro& m) { return residual(m) != 0; }));

/// Every word accepted on input, sorted by word.
constexpr auto flag_words = [] {
    Table<FlagWord, std::size(flag_macros) + residual_count> table;
    for (const FlagMacro& m : flag_macros) {
        table.rows[table.size++] = {m.name, m.value};
        if (residual(m) != 0) table.rows[table.size++] = {m.residual_name, residual(m)};
    }
    std::sort(table.rows.begin(), table.rows.end(),
              [](const FlagWord& a, const FlagWord& b) { return a.word < b.word; });
    return table;
}();
static_assert(std::adjacent_find(flag_words.begin(), flag_words.end(),
                                 [](const FlagWord& a, const FlagWord& b) {
                                     return a.word == b.word;
                                 }) == flag_words.end(),
              "an open-flag word is listed twice");

/// The words printed for a value, in audit's order (ascending bits), one word per bit set.
constexpr auto printed_words = [] {
    Table<FlagWord, std::size(flag_macros) + residual_count> table;
    for (const FlagMacro& m : flag_macros) {
        if (!m.alias && std::has_single_bit(m.value)) table.rows[table.size++] = {m.name, m.value};
        if (residual(m) != 0) table.rows[table.size++] = {m.residual_name, residual(m)};
    }
    std::sort(table.rows.begin(), table.rows.begin() + table.size,
              [](const FlagWord& a, const FlagWord& b) {
                  return a.value != b.value ? a.value < b.value : a.word < b.word;
              });
    auto last = std::unique(table.rows.begin(), table.rows.begin() + table.size,
                            [](const FlagWord& a, const FlagWord& b) { return a.value == b.value; });
    table.size = static_cast<std::size_t>(last - table.rows.begin());
    return table;
}();

static_assert(O_RDONLY == 0, "the access mode O_RDONLY is printed for a zero access field");

// ------------------------------------------------------------------------------- lookups

/// Reads the ASCII text of a str (a subclass by its string value): 1 when read, 0 for a
/// non-str or non-ASCII text (no name or word is anything else), -1 with an error set.
int ascii_text(PyObject* arg, std::string_view& out) noexcept {
    if (!PyUnicode_Check(arg)) return 0;
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 a str made by the legacy wide-character API may not be ready yet.
    if (PyUnicode_READY(arg) < 0) return -1;
#endif
    if (PyUnicode_KIND(arg) != PyUnicode_1BYTE_KIND) return 0;
    std::string_view text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(arg)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(arg)));
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) return 0;
    out = text;
    return 1;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

/// A number written in `base` with nothing else around it.
std::optional<std::uint64_t> parse_number(std::string_view text, int base) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_decimal(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

/// A "0x"/"0X" hexadecimal number.
std::optional<std::uint64_t> parse_prefixed_hex(std::string_view text) noexcept {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    return parse_number(text.substr(2), 16);
}

template <std::size_t N>
const SyscallMacro* syscall_by_name(const Table<SyscallMacro, N>& by_name, std::string_view name) noexcept {
    auto it = std::lower_bound(
        by_name.begin(), by_name.end(), name,
        [](const SyscallMacro& m, std::string_view key) { return m.name < key; });
    return it != by_name.end() && it->name == name ? it : nullptr;
}

template <std::size_t N>
const SyscallMacro* syscall_by_number(const Table<SyscallMacro, N>& by_number, std::string_view text) noexcept {
    if (!is_decimal(text)) return nullptr;
    std::optional<std::uint64_t> number = parse_number(text, 10);
    if (!number) return nullptr;
    auto it = std::lower_bound(
        by_number.begin(), by_number.end(), *number,
        [](const SyscallMacro& m, std::uint64_t key) { return m.number < key; });
    return it != by_number.end() && it->number == *number ? it : nullptr;
}

std::optional<unsigned> flag_value(std::string_view word) noexcept {
    auto it = std::lower_bound(flag_words.begin(), flag_words.end(), word,
                               [](const FlagWord& w, std::string_view key) { return w.word < key; });
    if (it == flag_words.end() || it->word != word) return std::nullopt;
    return it->value;
}

/// "WORD|WORD|..." (or 0x numbers among the words) to the value they add up to.
std::optional<std::uint64_t> parse_flags(std::string_view text) noexcept {
    std::uint64_t value = 0;
    for (;;) {
        std::size_t bar = text.find('|');
        std::string_view word = trim(text.substr(0, bar));
        if (std::optional<unsigned> flag = flag_value(word))
            value |= *flag;
        else if (std::optional<std::uint64_t> number = parse_prefixed_hex(word))
            value |= *number;
        else
            return std::nullopt;
        if (bar == std::string_view::npos) return value;
        text.remove_prefix(bar + 1);
    }
}

orvik::Ref text_of(std::string_view text) noexcept {
    return orvik::Ref::steal(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

orvik::Ref number_text(std::uint64_t value, int base) noexcept {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, value, base);
    return text_of(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
}

/// The words audit prints for a value; nullopt if some bit set has no word.
std::optional<std::string_view> flag_words_of(std::uint64_t value, std::array<char, 512>& buf) noexcept {
    std::size_t used = 0;
    auto append = [&](std::string_view word) {
        if (used != 0) buf[used++] = '|';
        used = static_cast<std::size_t>(std::copy(word.begin(), word.end(), buf.begin() + used) -
                                        buf.begin());
    };
    if ((value & O_ACCMODE) == 0) append("O_RDONLY");
    std::uint64_t printed = 0;
    for (const FlagWord& w : printed_words) {
        if ((value & w.value) == w.value) {
            append(w.word);
            printed |= w.value;
        }
    }
    if (printed != value) return std::nullopt;
    return std::string_view(buf.data(), used);
}

// The longest possible output fits: every printed word once, with separators.
static_assert([] {
    std::size_t total = std::string_view("O_RDONLY").size();
    for (const FlagWord& w : printed_words) total += w.word.size() + 1;
    return total;
}() <= 512);

// ----------------------------------------------------------------------------- the object

/// The convertor remembers its answers for exact str arguments: a catalogue names the same few
/// calls and flag sets in event after event, and each answer is then one shared str. Bounded, so
/// that odd input cannot grow them without end.
struct Convertor {
    PyObject_HEAD
    orvik::Ref syscall_answers;
    orvik::Ref flag_answers;
};

constexpr Py_ssize_t max_answers = 4096;

/// `convert(self, arg)`, remembered in `answers` for exact str arguments.
template <typename Convert>
PyObject* remembered(orvik::Ref& answers, PyObject* arg, Convert convert) noexcept {
    if (!PyUnicode_CheckExact(arg)) return convert();
    if (!answers && !(answers = orvik::Ref::steal(PyDict_New()))) return nullptr;
    orvik::Ref known_answers = answers;  // held across the allocations below
    if (PyObject* known = PyDict_GetItemWithError(known_answers.get(), arg)) return Py_NewRef(known);
    if (PyErr_Occurred()) return nullptr;
    orvik::Ref answer = orvik::Ref::steal(convert());
    if (answer && PyDict_GET_SIZE(known_answers.get()) < max_answers &&
        PyDict_SetItem(known_answers.get(), arg, answer.get()) < 0) {
        return nullptr;
    }
    return answer.release();
}

PyObject* Convertor_new(PyTypeObject* type, PyObject* args, PyObject* kwds) noexcept {
    if (PyTuple_GET_SIZE(args) != 0 || (kwds != nullptr && PyDict_GET_SIZE(kwds) != 0)) {
        const char* dot = std::strrchr(type->tp_name, '.');
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", dot ? dot + 1 : type->tp_name);
        return nullptr;
    }
    return type->tp_alloc(type, 0);
}

int Convertor_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* convertor = reinterpret_cast<Convertor*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(convertor->syscall_answers.get());
    Py_VISIT(convertor->flag_answers.get());
    return 0;
}

int Convertor_clear(PyObject* self) noexcept {
    auto* convertor = reinterpret_cast<Convertor*>(self);
    convertor->syscall_answers.reset();
    convertor->flag_answers.reset();
    return 0;
}

void Convertor_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    Convertor_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------- the methods

PyObject* Convertor_convert_syscall(PyObject* self, PyObject* arg) noexcept {
    return remembered(reinterpret_cast<Convertor*>(self)->syscall_answers, arg, [&]() -> PyObject* {
        std::string_view text;
        int got = ascii_text(arg, text);
        if (got < 0) return nullptr;
        const SyscallMacro* entry = nullptr;
        if (got > 0) {
            entry = is_decimal(text) ? syscall_by_number(syscalls_by_number, text)
                                     : syscall_by_name(syscalls_by_name, text);
        }
        if (entry == nullptr) Py_RETURN_NONE;
        return orvik::give(number_text(entry->number, 10));
    });
}

/// The name, as audit prints it, of a decimal number in a table sorted by number.
template <std::size_t N>
PyObject* name_of_number(const Table<SyscallMacro, N>& by_number, PyObject* arg) noexcept {
    std::string_view text;
    int got = ascii_text(arg, text);
    if (got < 0) return nullptr;
    const SyscallMacro* entry = got > 0 ? syscall_by_number(by_number, text) : nullptr;
    if (entry == nullptr) Py_RETURN_NONE;
    return orvik::give(text_of(entry->name));
}

PyObject* Convertor_syscall_name(PyObject*, PyObject* arg) noexcept {
    return name_of_number(syscalls_by_number, arg);
}

PyObject* Convertor_compat_syscall_name(PyObject*, PyObject* arg) noexcept {
    return name_of_number(compat_syscalls_by_number, arg);
}

PyObject* Convertor_convert_open_flags(PyObject* self, PyObject* arg) noexcept {
    return remembered(reinterpret_cast<Convertor*>(self)->flag_answers, arg, [&]() -> PyObject* {
        std::string_view text;
        int got = ascii_text(arg, text);
        if (got < 0) return nullptr;
        std::optional<std::uint64_t> value = got > 0 ? parse_flags(text) : std::nullopt;
        if (!value) Py_RETURN_NONE;
        return orvik::give(number_text(*value, 16));
    });
}

PyObject* Convertor_open_flag_words(PyObject*, PyObject* arg) noexcept {
    std::string_view text;
    int got = ascii_text(arg, text);
    if (got < 0) return nullptr;
    std::optional<std::uint64_t> value;
    if (got > 0) {
        text = trim(text);
        value = parse_prefixed_hex(text);
        if (!value) value = parse_number(text, 16);
    }
    if (!value) Py_RETURN_NONE;
    std::array<char, 512> buf;
    std::optional<std::string_view> words = flag_words_of(*value, buf);
    if (!words) Py_RETURN_NONE;
    return orvik::give(text_of(*words));
}

/// A new dict from each row's name to its number.
template <typename Rows, typename Row>
orvik::Ref table_dict(const Rows& rows, std::string_view Row::*name, auto Row::*number) noexcept {
    orvik::Ref dict = orvik::Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const Row& row : rows) {
        orvik::Ref key = text_of(row.*name);
        if (!key) return key;
        orvik::Ref value = orvik::Ref::steal(PyLong_FromUnsignedLong(row.*number));
        if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return orvik::Ref();
    }
    return dict;
}

PyObject* Convertor_syscalls(PyObject*, PyObject*) noexcept {
    return orvik::give(table_dict(syscalls_by_name, &SyscallMacro::name, &SyscallMacro::number));
}

PyObject* Convertor_compat_syscalls(PyObject*, PyObject*) noexcept {
    return orvik::give(table_dict(compat_syscalls_by_name, &SyscallMacro::name, &SyscallMacro::number));
}

/// The arch field of the 32-bit interface's records, as they print it ("40000003").
PyObject* Convertor_compat_arch(PyObject*, PyObject*) noexcept {
    if (compat_arch == 0) Py_RETURN_NONE;
    return orvik::give(number_text(compat_arch, 16));
}

PyObject* Convertor_open_flags(PyObject*, PyObject*) noexcept {
    return orvik::give(table_dict(flag_words, &FlagWord::word, &FlagWord::value));
}

PyMethodDef Convertor_methods[] = {
    {"convert_syscall", Convertor_convert_syscall, METH_O,
     PyDoc_STR("convert_syscall($self, name, /)\n--\n\n"
               "The decimal syscall number of a syscall name on this machine, as raw audit\n"
               "records carry it (\"openat\" -> \"257\" on x86-64). A known number given in\n"
               "decimal passes through. None for anything else.")},
    {"convert_open_flags", Convertor_convert_open_flags, METH_O,
     PyDoc_STR("convert_open_flags($self, text, /)\n--\n\n"
               "The hexadecimal open flags, lower case without prefix, of words joined by \"|\"\n"
               "as audit prints them (\"O_WRONLY|O_CREAT|O_TRUNC\" -> \"241\"). A word may also be\n"
               "a 0x number. None for an unknown or empty word or a non-string.")},
    {"syscall_name", Convertor_syscall_name, METH_O,
     PyDoc_STR("syscall_name($self, number_text, /)\n--\n\n"
               "The syscall name, as audit prints it, of a decimal syscall number; None if unknown.")},
    {"open_flag_words", Convertor_open_flag_words, METH_O,
     PyDoc_STR("open_flag_words($self, hex_text, /)\n--\n\n"
               "The open-flag words, joined by \"|\" in audit's order, of a hexadecimal value\n"
               "(\"241\" -> \"O_WRONLY|O_CREAT|O_TRUNC\"); None if it is not hexadecimal or a bit\n"
               "set has no word.")},
    {"syscalls", Convertor_syscalls, METH_NOARGS,
     PyDoc_STR("syscalls($self, /)\n--\n\nA new dict from every known syscall name to its number.")},
    {"compat_arch", Convertor_compat_arch, METH_NOARGS,
     PyDoc_STR("compat_arch($self, /)\n--\n\n"
               "The arch field, in hexadecimal as records print it, of the build's 32-bit interface\n"
               "(\"40000003\", i386, on x86_64); None where the build has none.")},
    {"compat_syscalls", Convertor_compat_syscalls, METH_NOARGS,
     PyDoc_STR("compat_syscalls($self, /)\n--\n\n"
               "A new dict from every syscall name of the 32-bit interface to its number there;\n"
               "empty where the build has none.")},
    {"compat_syscall_name", Convertor_compat_syscall_name, METH_O,
     PyDoc_STR("compat_syscall_name($self, number_text, /)\n--\n\n"
               "The syscall name, as audit prints it, of a decimal number of the 32-bit interface;\n"
               "None if unknown.")},
    {"open_flags", Convertor_open_flags, METH_NOARGS,
     PyDoc_STR("open_flags($self, /)\n--\n\nA new dict from every known open-flag word to its value.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot Convertor_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "ModOrvikAuditConvertor()\n--\n\n"
                    "Converts audit's syscall names and open-flag words into the values that raw\n"
                    "audit records carry, and back, for the architecture the package was built on.")},
    {Py_tp_new, reinterpret_cast<void*>(Convertor_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(Convertor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(Convertor_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(Convertor_dealloc)},
    {Py_tp_methods, Convertor_methods},
    {0, nullptr},
};

PyType_Spec Convertor_spec = {
    "syslog_ng_mod_orvik.config.mod_orvik_audit_convertor.ModOrvikAuditConvertor",
    sizeof(Convertor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    Convertor_slots,
};

// ----------------------------------------------------------------------------- the module

int mod_exec(PyObject* module) noexcept {
    orvik::Ref type = orvik::Ref::steal(PyType_FromModuleAndSpec(module, &Convertor_spec, nullptr));
    if (!type) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

PyModuleDef_Slot mod_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(mod_exec)},
    {0, nullptr},
};

PyModuleDef mod_def = {
    PyModuleDef_HEAD_INIT,
    "mod_orvik_audit_convertor",
    PyDoc_STR("Audit syscall names and open-flag words, converted to raw record values and back."),
    0,
    nullptr,
    mod_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_mod_orvik_audit_convertor() { return PyModuleDef_Init(&mod_def); }
