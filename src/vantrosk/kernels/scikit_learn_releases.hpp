// The scikit-learn releases whose DBSCAN labelling and silhouette arithmetic
// the kernels here were checked against, bit for bit, by the test suite: the
// lowest release the package supports up to the newest it was tested with.
// Any other release takes scikit-learn's own code.
#pragma once

#include <array>

namespace vantrosk::kernels {

inline constexpr std::array<int, 3> lowest_verified_scikit_learn{1, 5, 2};
// Releases up to, but not including, this one.
inline constexpr std::array<int, 3> first_unverified_scikit_learn{1, 11, 0};

}  // namespace vantrosk::kernels
