/*
 * Turns one flight's rows of an input table into level-flight rows with local-time texts. A
 * short-lived Flight reads the rows into Scratch, filters them by the chosen noise method and
 * passes the kept rows to detection. The steps share the Scratch buffers, so their order matters:
 * detection may overwrite the row order a filter found. Where the kernels cannot settle the
 * result, the flight ends as handed_back; the stop flag and the time limit are polled between
 * steps and end it as timeout.
 */
#include "engine/flight.hpp"

#include "kernels/dbscan_1d.hpp"
#include "kernels/level_flight_text.hpp"
#include "kernels/level_flights.hpp"
#include "kernels/silhouette_1d.hpp"
#include "kernels/simple_filter.hpp"
#include "kernels/time_order.hpp"
#include "native/guard_facts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <numeric>

namespace vantrosk::engine {

namespace {

constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t exact_integer = native::largest_exact_integer;
constexpr auto exact_limit = static_cast<double>(exact_integer);
constexpr double dbscan_largest_magnitude = native::largest_dbscan_magnitude;
constexpr double dbscan_smallest_eps = native::smallest_dbscan_eps;
constexpr double int64_limit = native::largest_int_altitude;
constexpr std::size_t first_min_samples = 18, last_min_samples = 162, min_samples_step = 18;
constexpr std::size_t dbscan_min_rows = 20;
// A jump must be strictly below this to pass, so 5000 itself fails. It is a whole number, so the
// cast to int64 in dbscan_filter loses nothing.
constexpr double dbscan_jump_limit = 5000.0;

// CPU time of the calling thread, so the difference of two readings leaves out waiting and other
// threads' work.
double thread_cpu_seconds() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A bool buffer kept between flights (the kernels write bool*).
struct Flags {
    std::unique_ptr<bool[]> data;
    std::size_t capacity = 0;
    // The result is not null even for a count of 0. The flags hold whatever the last use left, and
    // growing discards the old block, so a kernel must write them before they are read. The
    // pointer holds until a larger request on the same thread.
    bool* get(std::size_t count)
    {
        if (count > capacity || !data) {
            data.reset(new bool[std::max<std::size_t>(count, 1)]);
            capacity = count;
        }
        return data.get();
    }
};

thread_local Flags flags;

// The rows a filter kept, as detection receives them.
struct Kept {
    bool integer = false;
    bool time_ordered = false;  // already strictly increasing in time
    std::size_t count = 0;
};

class Flight {
public:
    // Needs begin <= end, because the unsigned difference would wrap. The time limit counts from
    // here, and the referenced objects must outlive this one.
    Flight(const InputColumns& columns, std::size_t begin, std::size_t end, const Settings& settings, const Zone& zone,
           const Limits& limits, Scratch& scratch)
        : columns_(columns),
          begin_(begin),
          rows_(end - begin),
          settings_(settings),
          zone_(zone),
          limits_(limits),
          s_(scratch),
          started_(std::chrono::steady_clock::now())
    {
    }

    // Good for one call, since out_ is moved into the result. A filter or detect can stop early
    // for two reasons, and only out_.status tells them apart: timeout if they set it, otherwise
    // the flight is handed back.
    FlightOutcome run()
    {
        if (!settings_.usable) {
            return handed_back();
        }
        if (rows_ == 0) {
            out_.status = Status::no_samples;
            out_.samples_fetched = 0;
            return std::move(out_);
        }
        if (!read_samples()) {
            return handed_back();
        }
        out_.samples_fetched = static_cast<std::int64_t>(rows_);
        if (expired()) {
            return timed_out();
        }
        const double filter_start = thread_cpu_seconds();
        std::optional<Kept> kept = settings_.method == NoiseMethod::dbscan ? dbscan_filter()
                                   : settings_.method == NoiseMethod::none ? every_row()
                                                                           : simple_filter();
        out_.filter_seconds = thread_cpu_seconds() - filter_start;
        if (!kept) {
            return out_.status == Status::timeout ? std::move(out_) : handed_back();
        }
        out_.samples_kept = static_cast<std::int64_t>(kept->count);
        if (kept->count == 0) {
            out_.status = Status::filtered_out;
            return std::move(out_);
        }
        if (expired()) {
            return timed_out();
        }
        const double detect_start = thread_cpu_seconds();
        const bool detected = detect(*kept);
        out_.detect_seconds = thread_cpu_seconds() - detect_start;
        if (!detected) {
            return out_.status == Status::timeout ? std::move(out_) : handed_back();
        }
        out_.status = Status::ok;
        return std::move(out_);
    }

private:
    // True on a stop request as well as on a spent time limit, so both end as timeout. Relaxed
    // order is enough because the flag is only a signal and guards no other data. A kernel call
    // already running is not interrupted.
    bool expired() const
    {
        if (limits_.stopping != nullptr && limits_.stopping->load(std::memory_order_relaxed)) {
            return true;
        }
        return limits_.flight_timeout && std::chrono::steady_clock::now() - started_ >= *limits_.flight_timeout;
    }

    // Returns a fresh outcome instead of out_, so that counts, timings and any rows written before
    // detect gave up are dropped.
    FlightOutcome handed_back()
    {
        FlightOutcome back;
        back.status = Status::handed_back;
        return back;
    }

    FlightOutcome timed_out()
    {
        out_.status = Status::timeout;
        out_.level_flights.clear();
        return std::move(out_);
    }

    // The flight sample table the per-flight path builds from these rows:
    // int64 values stay int64 unless one is missing (then float64 with NaN,
    // as pandas makes [1525, None]); all missing makes an object column,
    // which the kernels do not take, and so does a missing time.
    bool read_samples()
    {
        s_.times.resize(rows_);
        s_.values.resize(rows_);
        const bool integer_column = columns_.integer_values();
        if (integer_column) {
            s_.int_values.resize(rows_);
        }
        const std::int64_t scale = columns_.nanoseconds_per_tick();
        bool usable = true, any_value = false, any_missing = false;
        // k counts rows across chunks while i is the position inside one chunk, so only k may
        // index the scratch arrays.
        std::size_t k = 0;
        columns_.each_row(begin_, begin_ + rows_, [&](const Chunk& chunk, std::size_t i) {
            std::int64_t ns = 0;
            usable = usable && chunk.time_valid(i) && !__builtin_mul_overflow(chunk.ticks[i], scale, &ns);
            s_.times[k] = ns;
            double value = std::nan("");
            if (chunk.value_valid(i)) {
                any_value = true;
                if (integer_column) {
                    const std::int64_t integer = static_cast<const std::int64_t*>(chunk.values)[i];
                    usable = usable && integer <= exact_integer && integer >= -exact_integer;
                    s_.int_values[k] = integer;
                    value = static_cast<double>(integer);
                } else {
                    value = static_cast<const double*>(chunk.values)[i];
                    usable = usable && !(std::isfinite(value) && std::fabs(value) > exact_limit);
                }
            } else {
                any_missing = true;
            }
            s_.values[k++] = value;
        });
        // One missing value switches the whole flight to doubles. The int_values slot of a missing
        // row is not written and may hold an earlier flight's number, so int_values may be read
        // only while integer_ is true.
        integer_ = integer_column && !any_missing;
        return usable && any_value;
    }

    // The rows in time order (into s_.order); false when two times are
    // equal, since numpy's unstable sort then decides an order the kernels
    // cannot know.
    bool time_order(const std::int64_t* times, std::size_t count, bool& increasing)
    {
        // Each call replaces the order found before. The entries index the array passed in: the
        // flight's own rows in simple_filter, but the kept rows in detect.
        const kernels::TimeOrder found = kernels::ascending_time_order(times, count, s_.order);
        increasing = found == kernels::TimeOrder::increasing;
        return found != kernels::TimeOrder::ties;
    }

    void keep_row(std::size_t i)
    {
        s_.kept_times.push_back(s_.times[i]);
        if (integer_) {
            s_.kept_ints.push_back(s_.int_values[i]);
        } else {
            s_.kept_floats.push_back(s_.values[i]);
        }
    }

    void clear_kept()
    {
        s_.kept_times.clear();
        s_.kept_ints.clear();
        s_.kept_floats.clear();
    }

    // sort_values("time"), the jump test, the window, the band test.
    Kept every_row()
    {
        clear_kept();
        for (std::size_t i = 0; i < rows_; ++i) {
            keep_row(i);
        }
        return Kept{integer_, false, rows_};
    }

    // Sorts the values by time, drops those failing the jump test, then those failing the band
    // test, and maps the survivors back to input rows.
    std::optional<Kept> simple_filter()
    {
        bool increasing = false;
        if (!time_order(s_.times.data(), rows_, increasing)) {
            return std::nullopt;
        }
        std::vector<double>& sorted = s_.kept_floats;  // borrowed until the kept rows are written
        sorted.resize(rows_);
        for (std::size_t k = 0; k < rows_; ++k) {
            sorted[k] = s_.values[s_.order[k]];
        }
        bool* keep = flags.get(rows_);
        kernels::jump_test(sorted.data(), rows_, settings_.jump_threshold, keep);
        s_.jump_kept.clear();
        std::size_t total = 0;
        for (std::size_t k = 0; k < rows_; ++k) {
            if (keep[k]) {
                // Compacts in place: total never exceeds k, so no value is overwritten before it
                // is read. jump_kept records each survivor's sorted position, since the band test
                // numbers only the survivors.
                sorted[total++] = sorted[k];
                s_.jump_kept.push_back(k);
            }
        }
        if (expired()) {
            out_.status = Status::timeout;
            return std::nullopt;
        }
        // min(self.simple_window_size, half): the setting unless half is smaller.
        const std::size_t half = std::max<std::size_t>(total / 2, 1);
        // Half is at least 1: with a setting of 5, 7 survivors give a window of 3, and 1 or 0
        // survivors give 1.
        const std::size_t window = half < settings_.window_size ? half : settings_.window_size;
        kernels::band_test(sorted.data(), total, window, keep);
        s_.kept.clear();
        for (std::size_t j = 0; j < total; ++j) {
            if (keep[j]) {
                // Two steps lead back to the input row: with order {2, 0, 1} and jump_kept {0, 2},
                // survivor j = 1 sits at sorted position 2, which is input row 1.
                s_.kept.push_back(s_.order[s_.jump_kept[j]]);
            }
        }
        // Ends the borrowing of kept_floats. Without it keep_row would append to the sorted
        // values; any earlier, it would take them from the band test.
        clear_kept();
        for (std::size_t row : s_.kept) {
            keep_row(row);
        }
        return Kept{integer_, true, s_.kept.size()};
    }

    // DBSCAN over min_samples 18, 36, ..., 162 scored by silhouette, noise
    // dropped, then the jump test among the rest in row order.
    std::optional<Kept> dbscan_filter()
    {
        clear_kept();
        if (rows_ < dbscan_min_rows) {  // the filter hands its input back
            for (std::size_t i = 0; i < rows_; ++i) {
                keep_row(i);
            }
            return Kept{integer_, false, rows_};
        }
        const double eps = settings_.dbscan_eps;
        if (!settings_.dbscan_verified || !(eps > dbscan_smallest_eps && eps < dbscan_largest_magnitude)) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < rows_; ++i) {
            if (!(std::fabs(s_.values[i]) <= dbscan_largest_magnitude)) {  // NaN too: scikit-learn raises
                return std::nullopt;
            }
        }
        if (rows_ > settings_.numpy_buffer_size && !settings_.summation_chunk) {
            return std::nullopt;
        }
        const std::size_t candidates = (last_min_samples - first_min_samples) / min_samples_step + 1;
        // The outer vector gets its full size, (162 - 18) / 18 + 1 = 9, before any data pointer is
        // taken. scored keeps those pointers, so no labelling in it may be resized until the batch
        // is done.
        s_.labellings.resize(candidates);
        std::vector<const std::int64_t*> scored;
        std::vector<std::size_t> scored_candidates;
        for (std::size_t k = 0; k < candidates; ++k) {
            if (expired()) {
                out_.status = Status::timeout;
                return std::nullopt;
            }
            std::vector<std::int64_t>& labels = s_.labellings[k];
            labels.resize(rows_);
            kernels::dbscan_1d(s_.values.data(), rows_, eps, first_min_samples + k * min_samples_step, labels.data());
            const bool noise = std::find(labels.begin(), labels.end(), -1) != labels.end();
            const bool cluster = std::find_if(labels.begin(), labels.end(), [](std::int64_t l) { return l != -1; }) !=
                                 labels.end();
            if (noise && cluster) {  // np.unique(labels): two labels or more, -1 among them
                scored.push_back(labels.data());
                scored_candidates.push_back(k);
            }
        }
        std::size_t chosen = 0;  // min_samples 18 when no candidate scored
        if (!scored.empty()) {
            kernels::SilhouetteBatch batch(s_.values.data(), rows_, scored);
            const std::size_t distinct = batch.distinct_values();
            // Splits the scoring so that expired() is polled after about 2^22 pairs of a distinct
            // value and a row. The size is rounded up to a multiple of 8: 1000 rows give 4194,
            // then 4200. The minimum of 8 keeps the loop advancing for very long flights.
            const std::size_t slice = std::max<std::size_t>(8, ((std::size_t{1} << 22) / rows_ + 7) / 8 * 8);
            for (std::size_t first = 0; first < distinct; first += slice) {
                if (expired()) {
                    out_.status = Status::timeout;
                    return std::nullopt;
                }
                batch.accumulate(first, std::min(distinct, first + slice));
            }
            double best_score = -1.0;
            for (std::size_t s = 0; s < scored.size(); ++s) {
                if (!batch.scorable(s)) {
                    continue;  // silhouette_score raises; the search passes over it
                }
                const double score = batch.score(s, settings_.summation_chunk.value_or(0));
                // Strictly greater, so the smallest min_samples wins a tie. scored_candidates
                // turns the batch position back into a candidate: if only k = 2 and k = 5 were
                // scored, s = 1 means k = 5, which is min_samples 108.
                if (score > best_score) {
                    best_score = score;
                    chosen = scored_candidates[s];
                }
            }
        }
        const std::vector<std::int64_t>& labels = s_.labellings[chosen];
        bool has_previous = false;
        std::size_t previous = 0;
        for (std::size_t i = 0; i < rows_; ++i) {
            if (labels[i] == -1) {
                continue;
            }
            bool passes = true;
            if (has_previous) {
                if (integer_) {
                    const std::int64_t jump = s_.int_values[i] - s_.int_values[previous];
                    passes = (jump < 0 ? -jump : jump) < static_cast<std::int64_t>(dbscan_jump_limit);
                } else {
                    passes = std::fabs(s_.values[i] - s_.values[previous]) < dbscan_jump_limit;
                }
            }
            // Moves on even when the row failed, so each row is compared with the non-noise row
            // just before it, not with the last kept one. Values 10000, 16000, 16100 keep 10000
            // and 16100: the jump of 6000 drops only the middle row.
            has_previous = true;
            previous = i;
            if (passes) {
                keep_row(i);
            }
        }
        return Kept{integer_, false, s_.kept_times.size()};
    }

    // The level flights of the kept rows and their texts.
    bool detect(const Kept& kept)
    {
        const std::int64_t* times = s_.kept_times.data();
        bool increasing = kept.time_ordered;
        // Rows from simple_filter are already in strict time order and skip this search.
        if (!increasing && !time_order(times, kept.count, increasing)) {
            return false;
        }
        if (!kernels::time_differences_fit(times, kept.count, increasing)) {
            return false;  // pandas raises on the overflowing difference
        }
        kernels::FlightSamples samples;
        samples.times = times;
        if (kept.integer) {
            samples.int_values = s_.kept_ints.data();
        } else {
            samples.float_values = s_.kept_floats.data();
        }
        samples.count = kept.count;
        samples.ticks_per_second = ns_per_second;
        kernels::LevelFlightRule rule;
        rule.min_duration_ticks = settings_.minutes * 60 * ns_per_second;
        rule.min_altitude = static_cast<double>(settings_.altitude);
        const std::vector<kernels::LevelFlight> flights = kernels::level_flights(samples,
                                                                                 increasing ? nullptr : s_.order.data(),
                                                                                 rule);
        if (expired()) {
            out_.status = Status::timeout;
            return false;
        }
        std::vector<LevelFlightRow>& rows = out_.level_flights;
        rows.clear();
        for (const kernels::LevelFlight& flight : flights) {
            // Must come before the cast to int64, which is undefined for values out of range; the
            // negated form also stops NaN.
            if (!(std::fabs(flight.altitude) < int64_limit)) {
                return false;
            }
            LevelFlightRow row;
            row.start = times[flight.first_row];
            row.end = times[flight.last_row];
            row.altitude = static_cast<std::int64_t>(flight.altitude);
            if (!local_texts(row.start, row.start_time, row.start_iso) ||
                !local_texts(row.end, row.end_time, row.end_iso)) {
                return false;
            }
            // Taken from the instants, not the local texts, so a change of the zone's offset
            // between start and end does not distort it.
            row.duration = kernels::duration_text(row.end - row.start, ns_per_second);
            rows.push_back(std::move(row));
        }
        // result.sort_values("start_time"): one order only when no two texts are equal.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const LevelFlightRow& a, const LevelFlightRow& b) { return a.start_time < b.start_time; });
        // The rows follow the local texts, which can differ from the order of the instants when
        // clocks go back. Equal texts, from a repeated local hour or two starts within one second,
        // leave the order open, so the flight is handed back.
        return std::adjacent_find(rows.begin(), rows.end(), [](const LevelFlightRow& a, const LevelFlightRow& b) {
                   return a.start_time == b.start_time;
               }) == rows.end();
    }

    // strftime("%Y-%m-%d %H:%M:%S") of the instant in the zone, and what
    // datetime.isoformat() writes for it there (microseconds, the offset).
    bool local_texts(std::int64_t instant, std::string& text, std::string& iso) const
    {
        // The offset is in seconds, the instant in nanoseconds. Formatting their sum as if it were
        // UTC gives the local clock; when the sum overflows or has no text, the result is false
        // and text and iso stay untouched.
        const std::int64_t offset = zone_.offset_at(instant);
        std::int64_t local = 0;
        if (__builtin_mul_overflow(offset, ns_per_second, &local) || __builtin_add_overflow(instant, local, &local)) {
            return false;
        }
        std::optional<std::string> clock = kernels::utc_time_text(local, ns_per_second);
        if (!clock) {
            return false;
        }
        text = *clock;
        iso = *clock;
        iso[10] = 'T';
        // Python's datetime holds microseconds: the nanoseconds below them are dropped.
        const std::int64_t microseconds = local / 1000 - (local % 1000 < 0 ? 1 : 0);
        // Microseconds are rounded down, not towards zero, so times before 1970 work: -1500 ns is
        // -2 microseconds, and the remainder -2 becomes 999998, counted from the second below.
        std::int64_t fraction = microseconds % 1'000'000;
        fraction += fraction < 0 ? 1'000'000 : 0;
        char piece[32];
        if (fraction != 0) {
            std::snprintf(piece, sizeof piece, ".%06lld", static_cast<long long>(fraction));
            iso += piece;
        }
        // The sign is split off first because division and remainder truncate towards zero: -12600
        // seconds becomes '-' with 3 hours and 30 minutes, written -03:30.
        const std::int64_t magnitude = offset < 0 ? -offset : offset;
        std::snprintf(piece, sizeof piece, "%c%02lld:%02lld", offset < 0 ? '-' : '+',
                      static_cast<long long>(magnitude / 3600), static_cast<long long>(magnitude / 60 % 60));
        iso += piece;
        if (magnitude % 60 != 0) {
            std::snprintf(piece, sizeof piece, ":%02lld", static_cast<long long>(magnitude % 60));
            iso += piece;
        }
        return true;
    }

    const InputColumns& columns_;
    std::size_t begin_, rows_;
    const Settings& settings_;
    const Zone& zone_;
    const Limits& limits_;
    // The steps write to it, so a Scratch may serve only one flight at a time.
    Scratch& s_;
    std::chrono::steady_clock::time_point started_;
    bool integer_ = false;
    FlightOutcome out_;
};

}  // namespace

const char* status_text(Status status) noexcept
{
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::no_samples:
            return "no_samples";
        case Status::filtered_out:
            return "filtered_out";
        case Status::handed_back:
            return "handed_back";
        case Status::timeout:
            return "timeout";
    }
    // Reached only for a value that none of the cases names.
    return "handed_back";
}

FlightOutcome run_flight(const InputColumns& columns, std::size_t begin, std::size_t end, const Settings& settings,
                         const Zone& zone, const Limits& limits, Scratch& scratch)
{
    return Flight(columns, begin, end, settings, zone, limits, scratch).run();
}

}  // namespace vantrosk::engine
