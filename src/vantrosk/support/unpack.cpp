#include "support/unpack.hpp"

#include "support/error.hpp"

namespace vantrosk::support {

namespace {

// The next item, or an empty Ref at exhaustion; a failing iterator throws.
Ref next_item(PyObject* iterator)
{
    Ref item = Ref::steal_optional(PyIter_Next(iterator));
    if (!item && PyErr_Occurred()) {
        throw_pending_error();
    }
    return item;
}

}  // namespace

std::pair<Ref, Ref> unpack_pair(PyObject* value)
{
    PyObject* raw_iterator = PyObject_GetIter(value);
    if (raw_iterator == nullptr) {
        // As _PyEval_UnpackIterable: only a plainly non-iterable object gets
        // the unpacking wording; an error raised by __iter__ itself stays.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
        }
        throw_pending_error();
    }
    Ref iterator = Ref::steal(raw_iterator);
    Ref first = next_item(iterator.get());
    if (!first) {
        PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
        throw_pending_error();
    }
    Ref second = next_item(iterator.get());
    if (!second) {
        PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
        throw_pending_error();
    }
    if (next_item(iterator.get())) {
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value)) {
            Py_ssize_t size = PyObject_Size(value);
            if (size < 0) {
                throw_pending_error();
            }
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
        } else {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        throw_pending_error();
    }
    return {std::move(first), std::move(second)};
}

}  // namespace vantrosk::support
