#include "support/error.hpp"

namespace vantrosk::support {

namespace {

Ref take_raised_exception() noexcept
{
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        // A C API call reported failure without setting an error: report the
        // broken contract instead of losing it.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        raised = PyErr_GetRaisedException();
    }
    return Ref::steal_optional(raised);
}

}  // namespace

PythonError::PythonError() : exception_(take_raised_exception()) {}

bool PythonError::matches(PyObject* type) const noexcept
{
    return PyErr_GivenExceptionMatches(exception_.get(), type) != 0;
}

void throw_pending_error() { throw PythonError(); }

void set_error_from_current_exception() noexcept
{
    try {
        throw;
    } catch (PythonError& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "vantrosk.quelmar: unexpected C++ exception");
    }
}

bool caught_by(PyObject* exception, PyObject* clause)
{
    bool valid = true;
    if (PyTuple_Check(clause)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(clause); ++i) {
            valid = valid && PyExceptionClass_Check(PyTuple_GET_ITEM(clause, i));
        }
    } else {
        valid = PyExceptionClass_Check(clause);
    }
    if (!valid) {
        raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    }
    return PyErr_GivenExceptionMatches(exception, clause) != 0;
}

void raise(Ref exception)
{
    // PyErr_SetObject chains: the handled exception becomes the context of
    // an exception instance it is given (breaking any cycle), as a
    // `raise` statement does. PyErr_SetRaisedException would not.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    throw PythonError();
}

void raise(PyObject* type, PyObject* message) { raise(Ref::steal(PyObject_CallOneArg(type, message))); }

void raise(PyObject* type, const char* message)
{
    Ref text = Ref::steal(PyUnicode_FromString(message));
    raise(type, text.get());
}

}  // namespace vantrosk::support
