// libFuzzer target for the bounded regular-expression engine, against re in an embedded
// interpreter. The first byte picks str or bytes and the flags; the rest is the pattern, a zero
// byte, and the subject. Bytes 0x80..0x9f of a str pattern or subject stand for characters where
// engines tend to differ. A pattern re compiles must be parsed, compiled and matched without
// memory or undefined-behaviour errors, and wherever the engine answers within its bound the answer
// must be re.search's.
#include "common/pyref.hpp"
#include "regex/matcher.hpp"
#include "regex/parser.hpp"
#include "regex/probe.hpp"
#include "regex/program.hpp"
#include "regex/risk.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace rx = orvik::regex;
using orvik::Ref;

constexpr std::uint32_t kSpecial[32] = {
    0x1c, 0x1d, 0x1e, 0x1f, 0x85, 0xa0, 0x2028, 0x3000, 0xfffd, 0x130, 0x131, 0x17f, 0x212a, 0x3c2, 0x3c3, 0x3a3,
    0xb5, 0x3bc, 0xe9, 0xc9, 0x660, 0xb2, 0x2167, 0x10400, 0x10428, 0x1c80, 0x412, 0x432, 0x1e9b, 0x1e61, 0xfb05, 0xdf,
};

PyObject* compile_fn = nullptr;
rx::WideCaseRules rules{};

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

std::vector<std::uint32_t> code_points(const std::uint8_t* data, std::size_t size, bool text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t c = data[i];
        out.push_back(text && c >= 0x80 && c < 0xa0 ? kSpecial[c - 0x80] : c);
    }
    return out;
}

Ref as_object(const std::vector<std::uint32_t>& cps, bool text) {
    if (text) {
        return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size())));
    }
    std::vector<char> bytes(cps.begin(), cps.end());
    return Ref::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

template <class C>
rx::Outcome run(const rx::Program& p, const std::vector<std::uint32_t>& cps) {
    std::vector<C> units(cps.begin(), cps.end());
    return rx::search(p, units.data(), units.size(), 200000);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    check(bool(re), "import re");
    compile_fn = PyObject_GetAttrString(re.get(), "compile");
    check(compile_fn != nullptr, "re.compile");
    check(rx::probe_wide_case_rules(rules), "asking re its case rules");
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    Ref ignored = Ref::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "s", "ignore"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool text = data[0] & 1;
    std::uint32_t flags = 0;
    const std::uint32_t choices[] = {rx::kIgnoreCase, rx::kMultiline, rx::kDotAll, rx::kVerbose, rx::kAscii};
    for (int i = 0; i < 5; ++i) if (data[0] & (2 << i)) flags |= choices[i];
    std::size_t sep = 1;
    while (sep < size && data[sep] != 0) ++sep;
    if (sep - 1 > 24 || size - sep > 12) return 0;  // re itself may backtrack for long on more
    auto pattern_cps = code_points(data + 1, sep - 1, text);
    auto subject_cps = sep < size ? code_points(data + sep + 1, size - sep - 1, text) : std::vector<std::uint32_t>{};

    Ref pattern_text = as_object(pattern_cps, text);
    check(bool(pattern_text), "pattern object");
    Ref pattern = Ref::steal(PyObject_CallFunction(compile_fn, "OI", pattern_text.get(), flags));
    if (!pattern) {
        PyErr_Clear();
        return 0;
    }
    Ref flag_obj = Ref::steal(PyObject_GetAttrString(pattern.get(), "flags"));
    const auto all_flags = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(flag_obj.get()));

    rx::ParseResult parsed = rx::parse(pattern_cps, text, all_flags);
    check(!parsed.error, "a pattern re compiles does not parse");
    (void)rx::backtracking_risk(parsed.seq, all_flags, rules, pattern_cps);
    rx::CompileResult compiled = rx::compile(parsed.seq, all_flags, rules);
    if (!compiled.program) return 0;

    rx::Outcome o = !text ? run<std::uint8_t>(*compiled.program, subject_cps)
                          : run<std::uint32_t>(*compiled.program, subject_cps);
    if (o == rx::Outcome::Limit) return 0;
    Ref subject = as_object(subject_cps, text);
    Ref found = Ref::steal(PyObject_CallMethod(pattern.get(), "search", "O", subject.get()));
    check(bool(found), "re's search raised");
    check((o == rx::Outcome::Match) == (found.get() != Py_None), "the engine's answer differs from re's");
    return 0;
}
