#include "kernels/level_flights.hpp"

#include <cmath>

namespace vantrosk::kernels {

namespace {

constexpr std::int64_t gap_seconds = 5 * 60;
// From here on every double is an integer.
constexpr double two_to_52 = 4503599627370496.0;

// A run of samples at one rounded altitude without a long gap, as positions
// in time order.
struct Segment {
    std::size_t first;
    std::size_t last;
    double altitude;  // of its first sample with a value (NaN when none has)
};

// rint in the default rounding mode (half to even), written out so that the
// scan needs no call into libm per sample: adding and subtracting 2**52
// leaves the nearest integer, ties to even; the sign keeps -0.0 as rint does.
// From 2**52 on x is whole, infinite or NaN and stays.
double round_half_even(double x)
{
    const double magnitude = std::fabs(x);
    const double rounded = std::copysign((magnitude + two_to_52) - two_to_52, x);
    return std::isless(magnitude, two_to_52) ? rounded : x;
}

// round(value / 100) * 100 as numpy computes it: true division in float64,
// rint, multiplication in float64.
double rounded_altitude(const FlightSamples& samples, std::size_t row)
{
    const double value = samples.float_values != nullptr ? samples.float_values[row]
                                                         : static_cast<double>(samples.int_values[row]);
    return round_half_even(value / 100.0) * 100.0;
}

// A new segment starts at the first sample, where the rounded altitude
// differs from the previous sample's (any NaN differs) and after a gap of
// more than five minutes. `row_at(p)` is the row at position p in time order.
template <class RowAt>
std::vector<Segment> segments_of(const FlightSamples& samples, RowAt row_at)
{
    std::vector<Segment> segments;
    const std::int64_t longest_gap = gap_seconds * samples.ticks_per_second;
    double previous_altitude = 0.0;
    for (std::size_t p = 0; p < samples.count; ++p) {
        const std::size_t row = row_at(p);
        const double altitude = rounded_altitude(samples, row);
        const bool starts = p == 0 || altitude != previous_altitude ||
                            samples.times[row] - samples.times[row_at(p - 1)] > longest_gap;
        previous_altitude = altitude;
        if (starts) {
            segments.push_back({p, p, altitude});
        } else {
            Segment& current = segments.back();
            current.last = p;
            if (std::isnan(current.altitude)) {  // pandas' "first" skips missing values
                current.altitude = altitude;
            }
        }
    }
    return segments;
}

// Qualifying segments in a row at equal altitudes form one level flight,
// whatever lies between them; one at another altitude starts the next.
template <class RowAt>
std::vector<LevelFlight> merged(const std::vector<Segment>& segments, const FlightSamples& samples,
                                const LevelFlightRule& rule, RowAt row_at)
{
    std::vector<LevelFlight> flights;
    for (const Segment& segment : segments) {
        const std::size_t first_row = row_at(segment.first);
        const std::size_t last_row = row_at(segment.last);
        const std::int64_t duration = samples.times[last_row] - samples.times[first_row];
        if (!(duration > rule.min_duration_ticks && segment.altitude > rule.min_altitude)) {
            continue;
        }
        if (!flights.empty() && flights.back().altitude == segment.altitude) {
            flights.back().last_row = last_row;
        } else {
            flights.push_back({first_row, last_row, segment.altitude});
        }
    }
    return flights;
}

template <class RowAt>
std::vector<LevelFlight> detect(const FlightSamples& samples, const LevelFlightRule& rule, RowAt row_at)
{
    std::vector<Segment> segments = segments_of(samples, row_at);
    return merged(segments, samples, rule, row_at);
}

}  // namespace

std::vector<LevelFlight> level_flights(const FlightSamples& samples, const std::size_t* order,
                                       const LevelFlightRule& rule)
{
    if (order == nullptr) {
        return detect(samples, rule, [](std::size_t p) { return p; });
    }
    return detect(samples, rule, [order](std::size_t p) { return order[p]; });
}

}  // namespace vantrosk::kernels
