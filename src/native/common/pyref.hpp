// Owning references to interpreter objects, shared by every native module of the package.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace orvik {

/// An owned strong reference to a PyObject; empty means "no object" (as a rule: an error is set).
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(Py_XNewRef(other.ptr_)) {}
    Ref(Ref&& other) noexcept : ptr_(other.release()) {}
    ~Ref() { Py_XDECREF(ptr_); }

    /// Takes over a new reference (the result of most API calls).
    static Ref steal(PyObject* obj) noexcept {
        Ref r;
        r.ptr_ = obj;
        return r;
    }
    /// Adds a reference to a borrowed one.
    static Ref borrow(PyObject* obj) noexcept { return steal(Py_XNewRef(obj)); }

    /// Stores the new value before the old one is dropped, like Py_SETREF: the old
    /// object's finaliser may run arbitrary code that must not see a dangling pointer.
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void reset() noexcept { *this = Ref(); }

private:
    PyObject* ptr_ = nullptr;
};

/// Returns a new reference as the PyObject* that slot functions hand back.
inline PyObject* give(Ref r) noexcept { return r.release(); }

/// An interned str made from a C string; empty with an error set on failure.
inline Ref intern(const char* text) noexcept { return Ref::steal(PyUnicode_InternFromString(text)); }

}  // namespace orvik
