// The simple noise filter's arithmetic on plain buffers, as pandas computes
// it: a jump test between consecutive samples, then a band of 1.5
// inter-quartile ranges around centred rolling quartiles.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrosk::kernels {

// keep[i] = |values[i] - values[i - 1]| < threshold, or the difference is NaN
// (always for the first row): Series.diff().abs() compared as the filter
// does. For int64 samples within +-2**53 the difference of their exact
// doubles rounds as pandas' int64 difference converted to float64 does.
void jump_test(const double* values, std::size_t count, double threshold, bool* keep);

// The centred rolling 0.25 and 0.75 quantiles of `values` over `window` rows
// (window >= 1, min_periods 1, partial windows at both ends), with pandas'
// linear interpolation and infinity counted as missing like NaN; NaN where a
// window holds no value. Throws std::bad_alloc when memory runs out.
void rolling_quartiles(const double* values, std::size_t count, std::size_t window, double* q1, double* q3);

// keep[i] = q1 - 1.5 * iqr <= values[i] <= q3 + 1.5 * iqr with iqr = q3 - q1
// from rolling_quartiles: the band test, both bounds inclusive.
void band_test(const double* values, std::size_t count, std::size_t window, bool* keep);

}  // namespace vantrosk::kernels
