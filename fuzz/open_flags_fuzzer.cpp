// libFuzzer target for the audit convertor's text parsers: open-flag words, hexadecimal values and
// syscall names, reached through the convertor's own method functions on a str made of the input.
// The convertor's source is included whole, so its internal functions are called as they stand.
// Besides memory and undefined-behaviour errors it checks one property: words that parse to a
// value print back as words that parse to the same value.
#include "audit_convertor/audit_convertor.cpp"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

/// A str result's text, or empty for None; aborts on any other outcome.
std::string text_result(PyObject* result) {
    check(result != nullptr, "a method raised");
    std::string text;
    if (result != Py_None) {
        check(PyUnicode_CheckExact(result), "a method returned a non-str");
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(result, &size);
        check(data != nullptr, "result not UTF-8");
        text.assign(data, static_cast<std::size_t>(size));
        check(!text.empty(), "empty result");
    }
    Py_DECREF(result);
    return text;
}

/// One convertor object for the whole run: its methods may keep state in it.
PyObject* convertor = nullptr;

std::string call(PyObject* (*method)(PyObject*, PyObject*) noexcept, const std::string& text) {
    orvik::Ref arg = orvik::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    check(bool(arg), "decode");
    return text_result(method(convertor, arg.get()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Py_InitializeEx(0);
    orvik::Ref type = orvik::Ref::steal(PyType_FromSpec(&Convertor_spec));
    convertor = type ? PyObject_CallNoArgs(type.get()) : nullptr;
    check(convertor != nullptr, "a convertor is made");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    // The parser on the raw bytes, NUL and non-ASCII included.
    std::optional<std::uint64_t> raw = parse_flags(std::string_view(input));
    std::string hex = call(Convertor_convert_open_flags, input);
    if (!hex.empty()) {
        check(hex.find_first_not_of("0123456789abcdef") == std::string::npos, "hex digits");
        std::string words = call(Convertor_open_flag_words, hex);
        if (!words.empty()) check(call(Convertor_convert_open_flags, words) == hex, "words round trip");
    }
    bool ascii = std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        check(raw.has_value() == !hex.empty(), "the parser and the method agree");
    }
    call(Convertor_open_flag_words, input);
    std::string number = call(Convertor_convert_syscall, input);
    if (!number.empty()) check(call(Convertor_syscall_name, number).size() > 0, "syscall number names a call");
    call(Convertor_syscall_name, input);
    return 0;
}
