// For the benchmark only: the simple method's kernels on ready arrays.
#pragma once

#include "engine/flight.hpp"

#include <cstddef>
#include <cstdint>

namespace vantrosk::engine {

struct KernelsAlone {
    double cpu_seconds = 0.0;
    std::size_t level_flights = 0;
    std::size_t texts = 0;  // characters written, so that no call is optimised away
};

// Flights [offsets[f], offsets[f + 1]) of UTC nanosecond times and float64
// values, through the time order, the simple filter's tests, the detection
// and the UTC texts. Throws std::bad_alloc.
KernelsAlone kernels_alone(const std::int64_t* times, const double* values, const std::int64_t* offsets,
                           std::size_t flights, const Settings& settings);

}  // namespace vantrosk::engine
