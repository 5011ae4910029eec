// What the guards of the native paths take as given, in one place: the
// library releases the kernels were checked against bit for bit, and the
// bounds within which a kernel's arithmetic is exactly the library's. Any
// input beyond them takes the library's own code.
#pragma once

#include <array>
#include <cstdint>

namespace vantrosk::native {

// The pandas releases whose arithmetic and row order the native simple
// filter and detection were checked against by the test suite: the lowest
// release the package supports up to, not including, the first untested.
inline constexpr std::array<int, 3> lowest_verified_pandas{2, 2, 3};
inline constexpr std::array<int, 3> first_unverified_pandas{3, 2, 0};

// The same for scikit-learn's DBSCAN labelling and silhouette arithmetic.
inline constexpr std::array<int, 3> lowest_verified_scikit_learn{1, 5, 2};
inline constexpr std::array<int, 3> first_unverified_scikit_learn{1, 11, 0};

// Integers up to this magnitude are exactly float64 values, so an int64
// column or an int setting within it compares and sums as the float the
// library turns it into.
inline constexpr std::int64_t largest_exact_integer = std::int64_t{1} << 53;

// The DBSCAN kernels bound the squares they compare or sum away from under-
// and overflow: |x - y| <= eps equals scikit-learn's (x - y)^2 <= eps^2 there.
inline constexpr double largest_dbscan_magnitude = 1e150;
inline constexpr double smallest_dbscan_eps = 1e-150;

// Detection minutes whose threshold in ticks of any unit fits int64 (pandas'
// own Timedelta ends near 1.5e8 minutes).
inline constexpr long long largest_detection_minutes = 100'000'000;
// Rounded altitudes that astype(int) converts exactly and without warning.
inline constexpr double largest_int_altitude = 9.2e18;

}  // namespace vantrosk::native
