#include "kernels/level_flights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vantrosk::kernels {

namespace {

constexpr std::int64_t gap_seconds = 5 * 60;

// A run of samples at one rounded altitude without a long gap, as positions
// in time order.
struct Segment {
    std::size_t first;
    std::size_t last;
    double altitude;  // of its first sample with a value (NaN when none has)
};

// round(value / 100) * 100 as numpy computes it: true division in float64,
// rint (half to even), multiplication in float64.
double rounded_hundreds(double value) { return std::rint(value / 100.0) * 100.0; }

double rounded_altitude(const FlightSamples& samples, std::size_t row)
{
    const double value = samples.float_values != nullptr ? samples.float_values[row]
                                                         : static_cast<double>(samples.int_values[row]);
    return rounded_hundreds(value);
}

// A new segment starts at the first sample, where the rounded altitude
// differs from the previous sample's (any NaN differs) and after a gap of
// more than five minutes.
std::vector<Segment> segments_of(const FlightSamples& samples, const std::vector<std::size_t>& order)
{
    std::vector<Segment> segments;
    const std::int64_t longest_gap = gap_seconds * samples.ticks_per_second;
    double previous_altitude = 0.0;
    for (std::size_t p = 0; p < order.size(); ++p) {
        const double altitude = rounded_altitude(samples, order[p]);
        const bool starts = p == 0 || altitude != previous_altitude ||
                            samples.times[order[p]] - samples.times[order[p - 1]] > longest_gap;
        if (starts) {
            segments.push_back({p, p, altitude});
        } else {
            Segment& current = segments.back();
            current.last = p;
            if (std::isnan(current.altitude)) {  // pandas' "first" skips missing values
                current.altitude = altitude;
            }
        }
        previous_altitude = altitude;
    }
    return segments;
}

bool qualifies(const Segment& segment, const FlightSamples& samples, const std::vector<std::size_t>& order,
               const LevelFlightRule& rule)
{
    const std::int64_t duration = samples.times[order[segment.last]] - samples.times[order[segment.first]];
    return duration > rule.min_duration_ticks && segment.altitude > rule.min_altitude;
}

// Qualifying segments in a row at equal altitudes form one level flight,
// whatever lies between them; one at another altitude starts the next.
std::vector<LevelFlight> merged(const std::vector<Segment>& segments, const FlightSamples& samples,
                                const std::vector<std::size_t>& order, const LevelFlightRule& rule)
{
    std::vector<LevelFlight> flights;
    for (const Segment& segment : segments) {
        if (!qualifies(segment, samples, order, rule)) {
            continue;
        }
        if (!flights.empty() && flights.back().altitude == segment.altitude) {
            flights.back().last_row = order[segment.last];
        } else {
            flights.push_back({order[segment.first], order[segment.last], segment.altitude});
        }
    }
    return flights;
}

}  // namespace

bool usable_times(const std::int64_t* times, std::size_t count)
{
    if (count == 0) {
        return true;
    }
    const auto [lowest, highest] = std::minmax_element(times, times + count);
    std::int64_t span = 0;
    return *lowest != std::numeric_limits<std::int64_t>::min() && !__builtin_sub_overflow(*highest, *lowest, &span);
}

bool unique_time_order(const std::int64_t* times, std::size_t count, std::vector<std::size_t>& order)
{
    order.resize(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const bool increasing = std::adjacent_find(times, times + count,
                                               [](std::int64_t a, std::int64_t b) { return a >= b; }) == times + count;
    if (increasing) {
        return true;
    }
    std::sort(order.begin(), order.end(), [times](std::size_t a, std::size_t b) { return times[a] < times[b]; });
    return std::adjacent_find(order.begin(), order.end(),
                              [times](std::size_t a, std::size_t b) { return times[a] == times[b]; }) == order.end();
}

std::vector<LevelFlight> level_flights(const FlightSamples& samples, const std::vector<std::size_t>& order,
                                       const LevelFlightRule& rule)
{
    return merged(segments_of(samples, order), samples, order, rule);
}

}  // namespace vantrosk::kernels
