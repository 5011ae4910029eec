// One error model: a failed C API call becomes a C++ PythonError carrying the
// raised exception object; every entry point from the interpreter turns it
// back into the interpreter's error indicator.
#pragma once

#include "support/ref.hpp"

#include <exception>
#include <new>

namespace vantrosk::support {

class PythonError final : public std::exception {
public:
    // Takes the exception currently raised in this thread.
    PythonError();
    explicit PythonError(Ref exception) noexcept : exception_(std::move(exception)) {}
    PythonError(const PythonError& other) noexcept : exception_(other.exception_.share()) {}
    PythonError(PythonError&&) noexcept = default;
    PythonError& operator=(const PythonError&) = delete;

    PyObject* exception() const noexcept { return exception_.get(); }
    // Whether the exception is an instance of `type` (an `except type:` test).
    bool matches(PyObject* type) const noexcept;
    // Hands the exception back to the interpreter as the raised exception.
    void restore() noexcept { PyErr_SetRaisedException(exception_.release()); }
    const char* what() const noexcept override { return "Python exception"; }

private:
    Ref exception_;
};

// Every exception the module raises itself goes through raise(): it sets
// the exception the way the interpreter's `raise` does, so that an exception
// being handled becomes its __context__, and throws it as a PythonError.
[[noreturn]] void raise(Ref exception);
// raise(type(message)).
[[noreturn]] void raise(PyObject* type, PyObject* message);
[[noreturn]] void raise(PyObject* type, const char* message);

inline int check_status(int status)
{
    if (status < 0) {
        throw_pending_error();
    }
    return status;
}

// Makes `exception` the exception being handled for as long as the scope
// lives, as Python does inside an `except` block: exceptions raised meanwhile
// get it as __context__ and sys.exc_info() reports it.
class HandlingScope {
public:
    explicit HandlingScope(PyObject* exception) noexcept : previous_(PyErr_GetHandledException())
    {
        PyErr_SetHandledException(exception);
    }
    ~HandlingScope()
    {
        if (!thread_has_state()) {
            return;  // a forced unwind at exit: nothing may be touched
        }
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

private:
    PyObject* previous_;
};

// The test of an `except <clause>:` line for `exception`, evaluated clause
// object included: TypeError unless the clause is an exception class or a
// tuple of them, as CPython's CHECK_EXC_MATCH insists.
bool caught_by(PyObject* exception, PyObject* clause);

// Called first in every catch (...): rethrows the unwinding with which
// pthread_exit ends a thread (the interpreter ends daemon threads so at
// exit), which a catch-all must let pass untouched or the process aborts; so
// must every frame it meets, which is why no entry point is noexcept. It is
// a foreign exception (abi::__forced_unwind, matched by type, binds a null
// reference), so there is no C++ exception object for it.
inline void pass_forced_unwind()
{
    if (!std::current_exception()) {
        throw;
    }
}

// The single place where C++ exceptions stop: called from a catch (...)
// block, it turns the exception in flight into the interpreter's error.
void set_error_from_current_exception() noexcept;

// Runs `body` (returning a Ref) for an entry point from the interpreter and
// hands back a new reference, or NULL with the error set.
template <class Body>
PyObject* guarded(Body&& body)
{
    try {
        return body().release();
    } catch (...) {
        pass_forced_unwind();
        set_error_from_current_exception();
    }
    return nullptr;
}

// The same for entry points that report failure as -1.
template <class Body>
int guarded_status(Body&& body)
{
    try {
        body();
        return 0;
    } catch (...) {
        pass_forced_unwind();
        set_error_from_current_exception();
    }
    return -1;
}

}  // namespace vantrosk::support
