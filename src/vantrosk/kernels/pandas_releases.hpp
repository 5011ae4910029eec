// The pandas releases whose arithmetic and row order the native simple filter
// and detection were checked against, bit for bit, by the test suite: the
// lowest release the package supports up to the newest it was tested with.
// Any other release takes pandas' own code.
#pragma once

#include <array>

namespace vantrosk::kernels {

inline constexpr std::array<int, 3> lowest_verified_pandas{2, 2, 3};
// Releases up to, but not including, this one.
inline constexpr std::array<int, 3> first_unverified_pandas{3, 2, 0};

}  // namespace vantrosk::kernels
