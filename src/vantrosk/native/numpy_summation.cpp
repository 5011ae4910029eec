/*
 * Has the running numpy add up values and hands that sum to the kernel code as a probe for the
 * order of summation.
 */
#include "native/numpy_summation.hpp"

#include "kernels/numpy_summation.hpp"
#include "native/numpy_array.hpp"
#include "support/call.hpp"
#include "support/error.hpp"

namespace vantrosk::native {

using support::Ref;

double numpy_reduce(const double* values, std::size_t count)
{
    Ref array = numpy_array(values, count);
    Ref sum = support::call_method(support::attr(numpy_module(), "add"_py), "reduce"_py, array);
    const double result = PyFloat_AsDouble(sum.get());
    // -1.0 is also a valid sum, so only a pending exception marks failure.
    if (result == -1.0 && PyErr_Occurred()) {
        support::throw_pending_error();
    }
    return result;
}

std::optional<std::size_t> summation_chunk(std::size_t count)
{
    Ref buffer_size = support::call_method(numpy_module(), "getbufsize"_py);
    const Py_ssize_t size = PyLong_AsSsize_t(buffer_size.get());
    if (size < 0) {
        // The exception is cleared because an empty result must not leave one pending.
        PyErr_Clear();
        return std::nullopt;
    }
    return kernels::numpy_summation_chunk(count, static_cast<std::size_t>(size),
                                          [](const double* values, std::size_t n, double& result) {
                                              // A failed sum throws, so reaching the return means
                                              // success.
                                              result = numpy_reduce(values, n);
                                              return true;
                                          });
}

}  // namespace vantrosk::native
