// Owning reference to a Python object, and the few ways to make one.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vantrosk::support {

[[noreturn]] void throw_pending_error();

// Whether this thread holds a thread state, and so may touch objects. At exit
// the interpreter ends a daemon thread that waits for the GIL with
// pthread_exit, whose forced unwind runs our destructors with none.
inline bool thread_has_state() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// Move-only owner of one strong reference. Whether a pointer is adopted or
// shared is spelled out at the line that makes the Ref: steal() or borrow().
class Ref {
public:
    Ref() noexcept = default;
    // Without a thread state (a forced unwind at exit) the reference is
    // left to the dying interpreter.
    ~Ref()
    {
        if (ptr_ != nullptr && thread_has_state()) {
            Py_DECREF(ptr_);
        }
    }

    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        Ref old(std::move(*this));
        ptr_ = std::exchange(other.ptr_, nullptr);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    // Adopts a new reference returned by the C API; NULL means the call
    // failed, and the pending Python error is thrown.
    static Ref steal(PyObject* ptr)
    {
        if (ptr == nullptr) {
            throw_pending_error();
        }
        return Ref(ptr);
    }
    // Adopts a new reference that may legitimately be NULL without an error
    // (PyObject_GetOptionalAttr, PyDict_GetItemRef).
    static Ref steal_optional(PyObject* ptr) noexcept { return Ref(ptr); }
    // Takes an extra reference to an object owned elsewhere.
    static Ref borrow(PyObject* ptr) noexcept
    {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    Ref share() const noexcept { return borrow(ptr_); }
    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

// A strong reference held in a static for the life of the process. Never
// released at exit, when the interpreter may be gone already; only forget()
// gives it up.
class Kept {
public:
    constexpr Kept() noexcept = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void keep(PyObject* object) noexcept { Py_XSETREF(ptr_, Py_NewRef(object)); }
    void forget() noexcept { Py_CLEAR(ptr_); }

private:
    PyObject* ptr_ = nullptr;
};

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

}  // namespace vantrosk::support
