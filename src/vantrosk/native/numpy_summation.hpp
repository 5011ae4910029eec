// The little the native paths ask of numpy through the C API: its own sum
// of a float64 array, and which order it sums in.
#pragma once

#include "support/ref.hpp"

#include <cstddef>
#include <optional>

namespace vantrosk::native {

// np.add.reduce over a float64 array holding `count` values. Throws
// PythonError.
double numpy_reduce(const double* values, std::size_t count);

// How the running numpy sums `count` float64 values (np.add.reduce, the sum
// inside np.mean): 0 for the whole array pairwise, else the size of the
// pieces summed pairwise one after the other. Nothing when numpy sums in
// neither known way or its buffer size cannot be read. Asked at each call,
// since the buffer size is a setting (np.setbufsize). Throws PythonError
// when numpy cannot be imported or its sum fails.
std::optional<std::size_t> summation_chunk(std::size_t count);

}  // namespace vantrosk::native
