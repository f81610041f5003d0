// The probe: one search per rule, each on a set that the two kinds of re's compiler build
// differently (a range or a literal past U+FFFF under IGNORECASE), so the answer is re's own and
// follows whatever release or patch the interpreter carries.

#include "regex/probe.hpp"

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace orvik::regex {

namespace {

static_assert(std::is_same_v<Py_UCS4, std::uint32_t>);

/// A str of the code points as written: the list's own storage is handed over, nothing is copied.
Ref ucs4(std::initializer_list<std::uint32_t> cps) noexcept {
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.begin(), static_cast<Py_ssize_t>(cps.size())));
}

/// re.compile(pattern, flags).search(subject) is not None: 1, 0, or -1 with an error set.
int finds(PyObject* re, const Ref& pattern, std::uint32_t flags, const Ref& subject) noexcept {
    if (!pattern || !subject) return -1;
    Ref compiled = Ref::steal(PyObject_CallMethod(re, "compile", "OI", pattern.get(), static_cast<unsigned>(flags)));
    if (!compiled) return -1;
    Ref found = Ref::steal(PyObject_CallMethod(compiled.get(), "search", "O", subject.get()));
    if (!found) return -1;
    return found.get() != Py_None;
}

}  // namespace

bool probe_wide_case_rules(WideCaseRules& out) noexcept {
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re) return false;
    // U+037B's Unicode upper case is U+037D, the range's first character: only a range tested by
    // the upper case as well takes it, since under ASCII the character itself is not lowered.
    int by_upper = finds(re.get(), ucs4({'[', 0x037D, '-', 0x10000, ']'}), kIgnoreCase | kAscii, ucs4({0x037B}));
    if (by_upper < 0) return false;
    // A capital past U+FFFF kept as written is never the lowered character it is compared with;
    // '!' keeps the set a set.
    int lowered = finds(re.get(), ucs4({'[', '!', 0x10400, ']'}), kIgnoreCase | kUnicode, ucs4({0x10400}));
    if (lowered < 0) return false;
    out.ascii_range_by_upper = by_upper == 1;
    out.literal_lowered = lowered == 1;
    return true;
}

}  // namespace orvik::regex
