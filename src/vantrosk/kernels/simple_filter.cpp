#include "kernels/simple_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrosk::kernels {

namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void jump_test(const double* values, std::size_t count, double threshold, bool* keep)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0) {
            keep[i] = true;
            continue;
        }
        const double jump = std::fabs(values[i] - values[i - 1]);
        keep[i] = jump < threshold || std::isnan(jump);
    }
}

namespace {

// The centred window of row i: [i + 1 + offset - window, i + 1 + offset),
// clipped to the rows, as pandas' FixedWindowIndexer with center=True gives.
struct Windows {
    std::size_t count, window, offset;
    Windows(std::size_t count_, std::size_t window_) : count(count_), window(window_), offset((window_ - 1) / 2) {}
    std::size_t start(std::size_t i) const
    {
        return i + 1 + offset > window ? std::min(count, i + 1 + offset - window) : 0;
    }
    std::size_t stop(std::size_t i) const { return std::min(count, i + 1 + offset); }
};

// Short windows: the window's values kept sorted in a vector. A value goes
// after its equals and removal takes the first of them, as in pandas'
// skiplist; since rows leave in the order they entered, that first one is
// the row leaving, so even the sign of each zero is pandas'.
class SortedWindow {
public:
    explicit SortedWindow(std::size_t capacity) { values_.reserve(capacity); }
    void add(double value) { values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(count_up_to(value)), value); }
    void remove(double value) { values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(count_below(value))); }
    // add(entering) then remove(leaving) in one shift of the values between.
    void replace(double leaving, double entering)
    {
        // The same value leaving its equals' front and joining their end
        // changes nothing, unless zeros of both signs are among them.
        if (std::bit_cast<std::uint64_t>(leaving) == std::bit_cast<std::uint64_t>(entering) && leaving != 0.0) {
            return;
        }
        double* first = values_.data();
        std::size_t out = 0, in = 0;
        if (values_.size() <= counted_window) {
            count_both(leaving, entering, out, in);
        } else {
            out = count_below(leaving);
            in = count_up_to(entering);
        }
        if (in > out) {
            for (; out + 1 < in; ++out) {
                first[out] = first[out + 1];
            }
            first[in - 1] = entering;
        } else {
            for (; out > in; --out) {
                first[out] = first[out - 1];
            }
            first[in] = entering;
        }
    }
    std::size_t size() const { return values_.size(); }
    double operator[](std::size_t k) const { return values_[k]; }

private:
    // Up to this many values, counting them all beats a binary search.
    static constexpr std::size_t counted_window = 48;

    // lower_bound(leaving) and upper_bound(entering) as positions, counted
    // in one pass over the (finite) values.
    void count_both(double leaving, double entering, std::size_t& below, std::size_t& up_to) const
    {
        const double* v = values_.data();
        const std::size_t n = values_.size();
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128d out_key = _mm_set1_pd(leaving);
        const __m128d in_key = _mm_set1_pd(entering);
        __m128i below_lanes = _mm_setzero_si128();
        __m128i up_to_lanes = _mm_setzero_si128();
        // All-ones lanes where true: subtracting them counts.
        for (; i + 4 <= n; i += 4) {
            const __m128d low = _mm_loadu_pd(v + i);
            const __m128d high = _mm_loadu_pd(v + i + 2);
            const __m128i below = _mm_add_epi64(_mm_castpd_si128(_mm_cmplt_pd(low, out_key)),
                                                _mm_castpd_si128(_mm_cmplt_pd(high, out_key)));
            const __m128i up_to = _mm_add_epi64(_mm_castpd_si128(_mm_cmple_pd(low, in_key)),
                                                _mm_castpd_si128(_mm_cmple_pd(high, in_key)));
            below_lanes = _mm_sub_epi64(below_lanes, below);
            up_to_lanes = _mm_sub_epi64(up_to_lanes, up_to);
        }
        for (; i + 2 <= n; i += 2) {
            const __m128d pair = _mm_loadu_pd(v + i);
            below_lanes = _mm_sub_epi64(below_lanes, _mm_castpd_si128(_mm_cmplt_pd(pair, out_key)));
            up_to_lanes = _mm_sub_epi64(up_to_lanes, _mm_castpd_si128(_mm_cmple_pd(pair, in_key)));
        }
        std::uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), below_lanes);
        below = static_cast<std::size_t>(lanes[0] + lanes[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), up_to_lanes);
        up_to = static_cast<std::size_t>(lanes[0] + lanes[1]);
#else
        below = up_to = 0;
#endif
        for (; i < n; ++i) {
            below += v[i] < leaving;
            up_to += v[i] <= entering;
        }
    }

    // lower_bound and upper_bound as positions, by a binary search whose
    // steps are conditional moves: a window's order is data the branch
    // predictor cannot learn.
    template <class Before>
    std::size_t bound(Before before) const
    {
        const double* first = values_.data();
        std::size_t length = values_.size();
        if (length == 0) {
            return 0;
        }
        const double* base = first;
        while (length > 1) {
            const std::size_t half = length / 2;
            base = before(base[half]) ? base + half : base;
            length -= half;
        }
        return static_cast<std::size_t>(base - first) + std::size_t{before(*base)};
    }
    std::size_t count_below(double value) const
    {
        return bound([value](double v) { return v < value; });
    }
    std::size_t count_up_to(double value) const
    {
        return bound([value](double v) { return v <= value; });
    }

    std::vector<double> values_;
};

// Long windows: counts by rank in a Fenwick tree over all rows' values,
// ranked by value and then by row, which is the same order.
class RankedWindow {
public:
    RankedWindow(const double* values, std::size_t count) : rank_(count, no_rank)
    {
        std::vector<std::size_t> rows;
        rows.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (std::isfinite(values[i])) {
                rows.push_back(i);
            }
        }
        std::sort(rows.begin(), rows.end(), [values](std::size_t a, std::size_t b) {
            return values[a] < values[b] || (values[a] == values[b] && a < b);
        });
        by_rank_.resize(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            rank_[rows[r]] = r;
            by_rank_[r] = values[rows[r]];
        }
        tree_.assign(rows.size() + 1, 0);
        while (top_ * 2 <= rows.size()) {
            top_ *= 2;
        }
    }
    void add_row(std::size_t row) { update(rank_[row], 1); }
    void remove_row(std::size_t row) { update(rank_[row], -1); }
    std::size_t size() const { return present_; }
    // The k-th (0-based) value present.
    double operator[](std::size_t k) const
    {
        std::size_t position = 0;
        auto remaining = static_cast<std::int64_t>(k);
        for (std::size_t step = top_; step != 0; step /= 2) {
            const std::size_t next = position + step;
            if (next < tree_.size() && tree_[next] <= remaining) {
                position = next;
                remaining -= tree_[next];
            }
        }
        return by_rank_[position];  // tree positions are ranks + 1: this is the rank itself
    }

private:
    static constexpr std::size_t no_rank = std::numeric_limits<std::size_t>::max();

    void update(std::size_t rank, std::int32_t delta)
    {
        present_ += static_cast<std::size_t>(static_cast<std::ptrdiff_t>(delta));
        for (std::size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) {
            tree_[i] += delta;
        }
    }

    std::vector<std::size_t> rank_;
    std::vector<double> by_rank_;
    std::vector<std::int32_t> tree_;
    std::size_t top_ = 1;
    std::size_t present_ = 0;
};

// Where roll_quantile reads the quantile among `count` values: the rank
// idx and the interpolation fraction, which depend on the count alone.
struct QuantilePick {
    std::size_t count = 0;
    std::size_t low = 0;
    bool interpolate = false;
    double idx_with_fraction = 0.0;
    int idx = 0;

    QuantilePick() = default;
    QuantilePick(std::size_t count_, double quantile) : count(count_)
    {
        if (count < 2) {
            return;
        }
        idx_with_fraction = quantile * static_cast<double>(static_cast<std::int64_t>(count) - 1);
        idx = static_cast<int>(idx_with_fraction);
        low = static_cast<std::size_t>(idx);
        interpolate = idx_with_fraction != idx;
    }
};

// roll_quantile's arithmetic on the values present in one window.
template <class Window>
double window_quantile(const Window& present, const QuantilePick& pick)
{
    if (pick.count == 0) {
        return missing;
    }
    if (!pick.interpolate) {
        return present[pick.low];
    }
    const double vlow = present[pick.low];
    const double vhigh = present[pick.low + 1];
    return vlow + (vhigh - vlow) * (pick.idx_with_fraction - pick.idx);
}

// The two quartiles of each window, the picks made again only when the
// number of values present changes.
template <class Window>
class Quartiles {
public:
    void write(const Window& present, double* q1, double* q3)
    {
        if (present.size() != first_.count || !ready_) {
            first_ = QuantilePick(present.size(), 0.25);
            third_ = QuantilePick(present.size(), 0.75);
            ready_ = true;
        }
        *q1 = window_quantile(present, first_);
        *q3 = window_quantile(present, third_);
    }

private:
    QuantilePick first_, third_;
    bool ready_ = false;
};

// Windows up to this long are kept sorted; longer ones ranked.
constexpr std::size_t longest_sorted_window = 512;

}  // namespace

namespace {

// Calls quartiles(i, q1, q3) for each row in turn.
template <class Sink>
void each_window_quartiles(const double* values, std::size_t count, std::size_t window, Sink&& quartiles_of)
{
    // Infinity is missing, as the rolling window's preparation turns it into NaN.
    const Windows windows(count, window);
    std::size_t begin = 0, end = 0;
    auto slide = [&](std::size_t i, auto&& add, auto&& remove) {
        for (const std::size_t stop = windows.stop(i); end < stop; ++end) {
            if (std::isfinite(values[end])) {
                add(end);
            }
        }
        for (const std::size_t start = windows.start(i); begin < start; ++begin) {
            if (std::isfinite(values[begin])) {
                remove(begin);
            }
        }
    };
    double q1 = 0.0, q3 = 0.0;
    if (window <= longest_sorted_window) {
        SortedWindow present(std::min(window, count));
        Quartiles<SortedWindow> quartiles;
        for (std::size_t i = 0; i < count; ++i) {
            // Mid-series one row enters and one leaves: one shift for both.
            const std::size_t stop = windows.stop(i), start = windows.start(i);
            if (stop == end + 1 && start == begin + 1 && std::isfinite(values[end]) && std::isfinite(values[begin])) {
                present.replace(values[begin++], values[end++]);
            } else {
                slide(
                    i, [&](std::size_t row) { present.add(values[row]); },
                    [&](std::size_t row) { present.remove(values[row]); });
            }
            quartiles.write(present, &q1, &q3);
            quartiles_of(i, q1, q3);
        }
        return;
    }
    RankedWindow present(values, count);
    Quartiles<RankedWindow> quartiles;
    for (std::size_t i = 0; i < count; ++i) {
        slide(i, [&](std::size_t row) { present.add_row(row); }, [&](std::size_t row) { present.remove_row(row); });
        quartiles.write(present, &q1, &q3);
        quartiles_of(i, q1, q3);
    }
}

}  // namespace

void rolling_quartiles(const double* values, std::size_t count, std::size_t window, double* q1, double* q3)
{
    each_window_quartiles(values, count, window, [q1, q3](std::size_t i, double first, double third) {
        q1[i] = first;
        q3[i] = third;
    });
}

void band_test(const double* values, std::size_t count, std::size_t window, bool* keep)
{
    each_window_quartiles(values, count, window, [values, keep](std::size_t i, double q1, double q3) {
        const double iqr = q3 - q1;
        const double lower_bound = q1 - 1.5 * iqr;
        const double upper_bound = q3 + 1.5 * iqr;
        keep[i] = values[i] >= lower_bound && values[i] <= upper_bound;
    });
}

}  // namespace vantrosk::kernels
