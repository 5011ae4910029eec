// Level-flight detection on one flight's samples: segments of consecutive
// samples (in time order) at one altitude rounded to hundreds of feet, split
// at gaps of more than five minutes; segments longer than a minimum duration
// and above a minimum altitude qualify, and qualifying neighbours at the same
// altitude merge. Exactly the arithmetic of pandas' column operations:
// rounding half to even of value / 100, strict comparisons, first non-NaN
// altitude of a segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrosk::kernels {

// The samples in row order: times in ticks of one unit (none missing) and
// altitudes in feet, either float64 or int64 (exactly one pointer set).
struct FlightSamples {
    const std::int64_t* times = nullptr;
    const double* float_values = nullptr;
    const std::int64_t* int_values = nullptr;
    std::size_t count = 0;
    std::int64_t ticks_per_second = 1;
};

// Strictly greater than both to qualify.
struct LevelFlightRule {
    std::int64_t min_duration_ticks = 0;
    double min_altitude = 0.0;
};

// A merged level flight: the rows (input order) of its first and last sample
// and its rounded altitude.
struct LevelFlight {
    std::size_t first_row;
    std::size_t last_row;
    double altitude;
};

// The merged level flights of the samples taken in `order` (rows by
// position in time order), or in row order when `order` is null.
std::vector<LevelFlight> level_flights(const FlightSamples& samples, const std::size_t* order,
                                       const LevelFlightRule& rule);

}  // namespace vantrosk::kernels
