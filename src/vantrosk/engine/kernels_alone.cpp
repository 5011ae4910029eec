// For the benchmark only: the kernels of the simple method on arrays made
// ready beforehand, one flight after another, without the engine's reading,
// checks, copies or tables, so that the engine's own cost can be measured
// against theirs.
#include "engine/kernels_alone.hpp"

#include "kernels/level_flight_text.hpp"
#include "kernels/level_flights.hpp"
#include "kernels/simple_filter.hpp"
#include "kernels/time_order.hpp"

#include <algorithm>
#include <ctime>
#include <memory>

namespace vantrosk::engine {

namespace {

// Processor time of the calling thread, so that waiting and the work of other threads do not
// count.
double thread_cpu_seconds() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

KernelsAlone kernels_alone(const std::int64_t* times, const double* values, const std::int64_t* offsets,
                           std::size_t flights, const Settings& settings)
{
    KernelsAlone result;
    const double start = thread_cpu_seconds();
    // These buffers live outside the loop so that later flights reuse their memory.
    std::vector<std::size_t> order;
    std::vector<double> sorted;
    std::vector<std::int64_t> kept_times;
    std::vector<double> kept_values;
    std::unique_ptr<bool[]> keep;
    std::size_t capacity = 0;
    for (std::size_t f = 0; f < flights; ++f) {
        const std::int64_t* t = times + offsets[f];
        const double* v = values + offsets[f];
        const auto rows = static_cast<std::size_t>(offsets[f + 1] - offsets[f]);
        // `keep` grows only for a flight longer than those before it. It is a plain bool array
        // because the tests write through a bool pointer, which std::vector<bool> cannot give.
        if (rows > capacity) {
            keep.reset(new bool[rows]);
            capacity = rows;
        }
        kernels::ascending_time_order(t, rows, order);
        sorted.resize(rows);
        for (std::size_t k = 0; k < rows; ++k) {
            sorted[k] = v[order[k]];
        }
        kernels::jump_test(sorted.data(), rows, settings.jump_threshold, keep.get());
        std::size_t total = 0;
        std::vector<std::size_t> jump_kept;
        for (std::size_t k = 0; k < rows; ++k) {
            if (keep[k]) {
                // Compacts in place: `total` never passes k, so no value is overwritten before it
                // is read. jump_kept remembers each survivor's row in the unsorted input, where
                // its time is looked up later.
                sorted[total++] = sorted[k];
                jump_kept.push_back(order[k]);
            }
        }
        // The window is half of the surviving samples, at least 1 and at most window_size: with a
        // window_size of 30, 40 samples give 20, 100 give 30 and none give 1.
        const std::size_t half = std::max<std::size_t>(total / 2, 1);
        // Reuses `keep`: its first `total` entries now speak of the compacted samples, no longer
        // of the sorted rows.
        kernels::band_test(sorted.data(), total, std::min(half, settings.window_size), keep.get());
        kept_times.clear();
        kept_values.clear();
        for (std::size_t j = 0; j < total; ++j) {
            if (keep[j]) {
                kept_times.push_back(t[jump_kept[j]]);
                kept_values.push_back(sorted[j]);
            }
        }
        kernels::FlightSamples samples;
        samples.times = kept_times.data();
        samples.float_values = kept_values.data();
        samples.count = kept_times.size();
        samples.ticks_per_second = 1'000'000'000;
        kernels::LevelFlightRule rule;
        // Two minutes become 2 * 60 * 1'000'000'000 = 120'000'000'000 ticks.
        rule.min_duration_ticks = settings.minutes * 60 * samples.ticks_per_second;
        rule.min_altitude = static_cast<double>(settings.altitude);
        for (const kernels::LevelFlight& flight : kernels::level_flights(samples, nullptr, rule)) {
            // A level flight's rows index the kept samples, not the flight's original rows.
            const std::int64_t first = kept_times[flight.first_row], last = kept_times[flight.last_row];
            result.texts += kernels::utc_time_text(first, samples.ticks_per_second).value_or("").size() +
                            kernels::utc_time_text(last, samples.ticks_per_second).value_or("").size() +
                            kernels::duration_text(last - first, samples.ticks_per_second).size();
            ++result.level_flights;
        }
    }
    result.cpu_seconds = thread_cpu_seconds() - start;
    return result;
}

}  // namespace vantrosk::engine
