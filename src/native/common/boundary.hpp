// The one place where C++ exceptions meet the interpreter, shared by every native module.
//
// A helper either cannot throw (and says so with noexcept) or may throw the standard library's
// exceptions, std::bad_alloc first of all; then it is called only under `guarded`, which each
// module entry point wraps around its C++ work, and which turns the exception into the Python
// error a failed call raises. A noexcept helper that throws would end the process instead.
#pragma once

#include "common/pyref.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

namespace orvik {

/// Sets the Python error for the C++ exception being handled; call it only inside a catch block.
/// The mapping is nanobind's: out of memory is MemoryError, the logic and range errors are
/// IndexError, OverflowError or ValueError, anything else RuntimeError or SystemError.
[[gnu::cold, gnu::noinline]] inline void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::logic_error& e) {  // domain_error, invalid_argument, length_error
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "a native call failed with an unknown C++ exception");
    }
}

/// `body()`, or `failure` with the Python error set when it throws.
template <class R, class Body>
inline R guarded(R failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_error_from_exception();
        return failure;
    }
}

}  // namespace orvik
