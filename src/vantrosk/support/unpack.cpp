/*
 * Takes a value apart by drawing two items from its iterator and trying for a third, which must
 * not exist; a wrong count becomes a ValueError.
 */
#include "support/unpack.hpp"

#include "support/error.hpp"

namespace vantrosk::support {

namespace {

// The next item, or an empty Ref at exhaustion; a failing iterator throws.
Ref next_item(PyObject* iterator)
{
    // NULL means either exhaustion or failure; only a pending error tells them apart.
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
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr && !PySequence_Check(value)) {
            // The TypeError from PyObject_GetIter gives way to the one naming the type.
            PyErr_Clear();
            raise(PyExc_TypeError,
                  Ref::steal(PyUnicode_FromFormat("cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name))
                      .get());
        }
        throw_pending_error();
    }
    Ref iterator = Ref::steal(raw_iterator);
    Ref first = next_item(iterator.get());
    if (!first) {
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 0)");
    }
    Ref second = next_item(iterator.get());
    if (!second) {
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
    }
    // One surplus item settles it, so even an endless iterator stops here. An error raised while
    // fetching it propagates in place of the ValueError.
    if (next_item(iterator.get())) {
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value)) {
            // Only exact lists, tuples and dicts report a length: [1, 2, 3] ends in "got 3", a
            // generator of three items in the message without a count.
            Py_ssize_t size = PyObject_Size(value);
            if (size < 0) {
                throw_pending_error();
            }
            raise(PyExc_ValueError,
                  Ref::steal(PyUnicode_FromFormat("too many values to unpack (expected 2, got %zd)", size)).get());
        }
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    return {std::move(first), std::move(second)};
}

}  // namespace vantrosk::support
