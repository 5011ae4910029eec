// One flight through the pipeline the per-flight path runs (the chosen noise
// filter, then the level-flight detection and its texts), on plain arrays and
// the kernels, with no interpreter: what that path gives, or the word that
// the flight must go back to it.
#pragma once

#include "engine/input_columns.hpp"
#include "engine/zone.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrosk::engine {

enum class Status : std::uint8_t { ok, no_samples, filtered_out, handed_back, timeout };

const char* status_text(Status status) noexcept;

// `none`: no filter, the detection alone on the rows as given (a table already filtered).
enum class NoiseMethod { simple, dbscan, none };

// The analyzer's settings as the kernels take them. `usable` is false when
// one lies outside what the kernels reproduce: every flight goes back.
struct Settings {
    NoiseMethod method = NoiseMethod::simple;
    std::int64_t minutes = 2;
    std::int64_t altitude = 10'000;
    double jump_threshold = 5000.0;
    std::size_t window_size = 30;
    double dbscan_eps = 0.51;
    // numpy's summation pieces for silhouette means (0: the whole array);
    // none when unknown, and then longer DBSCAN flights go back.
    std::optional<std::size_t> summation_chunk;
    std::size_t numpy_buffer_size = 8192;
    bool dbscan_verified = false;  // the installed scikit-learn is one the kernels match
    bool usable = true;
};

struct LevelFlightRow {
    std::int64_t start = 0;  // UTC nanoseconds of the bounding samples
    std::int64_t end = 0;
    std::int64_t altitude = 0;
    std::string start_time, end_time, duration, start_iso, end_iso;
};

struct FlightOutcome {
    Status status = Status::handed_back;
    std::optional<std::int64_t> samples_fetched, samples_kept;
    double filter_seconds = 0.0;
    double detect_seconds = 0.0;
    std::vector<LevelFlightRow> level_flights;
};

// Arrays one thread reuses from flight to flight, so that its memory is
// bounded by the longest flight it ran.
struct Scratch {
    std::vector<std::int64_t> times, int_values;
    std::vector<double> values;
    std::vector<std::size_t> order, kept, jump_kept;
    std::vector<unsigned char> keep;
    std::vector<std::vector<std::int64_t>> labellings;
    std::vector<std::int64_t> kept_times, kept_ints;
    std::vector<double> kept_floats;
};

// When to give up on a flight (checked between phases) and whether the whole
// run is being stopped.
struct Limits {
    std::optional<std::chrono::steady_clock::duration> flight_timeout;
    const std::atomic<bool>* stopping = nullptr;
};

// Rows [begin, end) of `columns`, in their order. Never throws but
// std::bad_alloc.
FlightOutcome run_flight(const InputColumns& columns, std::size_t begin, std::size_t end, const Settings& settings,
                         const Zone& zone, const Limits& limits, Scratch& scratch);

}  // namespace vantrosk::engine
