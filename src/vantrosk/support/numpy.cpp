/*
 * Obtains sums from NumPy's own add.reduce and uses them to find a summation chunk size.
 * numpy_reduce() copies the doubles into a new float64 array and reduces it; summation_chunk()
 * passes it, with NumPy's buffer size, to the kernel as a callback. Both call into Python, so the
 * GIL must be held.
 */
#include "support/numpy.hpp"

#include "kernels/numpy_summation.hpp"
#include "support/buffer.hpp"
#include "support/error.hpp"

#include <cstring>

namespace vantrosk::support {

double numpy_reduce(const double* values, std::size_t count)
{
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref array = Ref::steal(PyObject_CallMethod(numpy.get(), "empty", "ns", static_cast<Py_ssize_t>(count), "float64"));
    {
        BufferView buffer = BufferView::of(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE);
        // memcpy requires valid pointers even for zero bytes, so an empty input skips it.
        if (count != 0) {
            std::memcpy(buffer.writable_data(), values, count * sizeof(double));
        }
    }
    Ref add = Ref::steal(PyObject_GetAttrString(numpy.get(), "add"));
    Ref sum = Ref::steal(PyObject_CallMethod(add.get(), "reduce", "O", array.get()));
    const double result = PyFloat_AsDouble(sum.get());
    // -1.0 can be a genuine sum, so only a pending exception marks a failure.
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
    // A failed conversion gives -1 with an exception set, which is cleared because the caller gets
    // nullopt instead.
    if (size < 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    return kernels::numpy_summation_chunk(count, static_cast<std::size_t>(size),
                                          [](const double* values, std::size_t n, double& result) {
                                              result = numpy_reduce(values, n);
                                              // Failure leaves numpy_reduce() as an exception, so
                                              // reaching this point means `result` is set.
                                              return true;
                                          });
}

}  // namespace vantrosk::support
