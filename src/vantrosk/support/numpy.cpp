#include "support/numpy.hpp"

#include "kernels/numpy_summation.hpp"
#include "support/error.hpp"

#include <cstring>
#include <utility>

namespace vantrosk::support {

BufferView::BufferView(PyObject* object, int flags)
{
    check_status(PyObject_GetBuffer(object, &view_, flags));
    held_ = true;
}

std::optional<BufferView> BufferView::optional(PyObject* object, int flags)
{
    BufferView buffer;
    if (PyObject_GetBuffer(object, &buffer.view_, flags) < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    buffer.held_ = true;
    return std::optional<BufferView>(std::move(buffer));
}

BufferView::BufferView(BufferView&& other) noexcept : view_(other.view_), held_(std::exchange(other.held_, false)) {}

BufferView::~BufferView()
{
    // Without a thread state (a forced unwind at exit) the view is left to
    // the dying interpreter, like every reference.
    if (held_ && thread_has_state()) {
        PyBuffer_Release(&view_);
    }
}

double numpy_reduce(const double* values, std::size_t count)
{
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref array = Ref::steal(PyObject_CallMethod(numpy.get(), "empty", "ns", static_cast<Py_ssize_t>(count), "float64"));
    {
        BufferView buffer(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        if (count != 0) {
            std::memcpy(buffer->buf, values, count * sizeof(double));
        }
    }
    Ref add = Ref::steal(PyObject_GetAttrString(numpy.get(), "add"));
    Ref sum = Ref::steal(PyObject_CallMethod(add.get(), "reduce", "O", array.get()));
    const double result = PyFloat_AsDouble(sum.get());
    if (result == -1.0 && PyErr_Occurred()) {
        throw_pending_error();
    }
    return result;
}

std::optional<std::size_t> summation_chunk(std::size_t count)
{
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref buffer_size = Ref::steal(PyObject_CallMethod(numpy.get(), "getbufsize", nullptr));
    const Py_ssize_t size = PyLong_AsSsize_t(buffer_size.get());
    if (size < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return kernels::numpy_summation_chunk(count, static_cast<std::size_t>(size),
                                          [](const double* values, std::size_t n, double& result) {
                                              result = numpy_reduce(values, n);
                                              return true;
                                          });
}

}  // namespace vantrosk::support
