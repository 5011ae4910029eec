// The flights of one call on a pool of C++ threads, with the GIL released;
// the calling thread waits in short slices and looks for signals (Ctrl-C)
// between them.
#pragma once

#include "engine/flight.hpp"

#include <cstdint>
#include <vector>

namespace vantrosk::engine {

struct Work {
    const InputColumns* columns = nullptr;
    const std::vector<std::int64_t>* offsets = nullptr;  // n + 1 row offsets
    Settings settings;
    Zone zone;
    std::optional<std::chrono::steady_clock::duration> flight_timeout;
    std::size_t threads = 1;
    PyObject* stop = nullptr;  // borrowed: the call ends once stop.is_set() is true
};

// One outcome per flight, in input order. Called with the GIL held; throws
// the pending Python error when a signal handler raised, InterruptedError
// once work.stop is set (the pool is stopped and joined first).
std::vector<FlightOutcome> run_pool(const Work& work);

}  // namespace vantrosk::engine
