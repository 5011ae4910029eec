#include "kernels/simple_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace vantrosk::kernels {

namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// Counts of the window's values by rank, in a Fenwick tree: ranks order the
// values, equal values by row, which is the order of pandas' skiplist (a new
// value goes after its equals, removal takes the first of them, and rows
// leave the window in the order they entered it).
class RankCounts {
public:
    explicit RankCounts(std::size_t size) : tree_(size + 1, 0)
    {
        top_ = 1;
        while (top_ * 2 <= size) {
            top_ *= 2;
        }
    }

    void add(std::size_t rank, std::int32_t delta)
    {
        for (std::size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) {
            tree_[i] += delta;
        }
    }

    // The rank of the k-th (0-based) value present.
    std::size_t kth(std::size_t k) const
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
        return position;  // tree positions are ranks + 1: this is the rank itself
    }

private:
    std::vector<std::int32_t> tree_;
    std::size_t top_ = 1;
};

// roll_quantile's arithmetic for one window of `present` values.
double window_quantile(const RankCounts& counts, const std::vector<double>& by_rank, std::size_t present,
                       double quantile)
{
    if (present == 0) {
        return missing;
    }
    if (present == 1) {
        return by_rank[counts.kth(0)];
    }
    const double idx_with_fraction = quantile * static_cast<double>(static_cast<std::int64_t>(present) - 1);
    const auto idx = static_cast<int>(idx_with_fraction);
    if (idx_with_fraction == idx) {
        return by_rank[counts.kth(static_cast<std::size_t>(idx))];
    }
    const double low = by_rank[counts.kth(static_cast<std::size_t>(idx))];
    const double high = by_rank[counts.kth(static_cast<std::size_t>(idx) + 1)];
    return low + (high - low) * (idx_with_fraction - idx);
}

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

void rolling_quartiles(const double* values, std::size_t count, std::size_t window, double* q1, double* q3)
{
    // The rows with a value (infinity is missing, as the rolling window's
    // preparation turns it into NaN), ranked by value, then by row.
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
    constexpr std::size_t no_rank = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> rank(count, no_rank);
    std::vector<double> by_rank(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        rank[rows[r]] = r;
        by_rank[r] = values[rows[r]];
    }
    rows = {};

    // FixedWindowIndexer with center=True: row i covers
    // [i + 1 + offset - window, i + 1 + offset), clipped to the rows.
    RankCounts counts(by_rank.size());
    const std::size_t offset = (window - 1) / 2;
    std::size_t begin = 0, end = 0, present = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t stop = std::min(count, i + 1 + offset);
        const std::size_t start = i + 1 + offset > window ? std::min(count, i + 1 + offset - window) : 0;
        for (; end < stop; ++end) {
            if (rank[end] != no_rank) {
                counts.add(rank[end], 1);
                ++present;
            }
        }
        for (; begin < start; ++begin) {
            if (rank[begin] != no_rank) {
                counts.add(rank[begin], -1);
                --present;
            }
        }
        q1[i] = window_quantile(counts, by_rank, present, 0.25);
        q3[i] = window_quantile(counts, by_rank, present, 0.75);
    }
}

void band_test(const double* values, std::size_t count, std::size_t window, bool* keep)
{
    std::vector<double> q1(count), q3(count);
    rolling_quartiles(values, count, window, q1.data(), q3.data());
    for (std::size_t i = 0; i < count; ++i) {
        const double iqr = q3[i] - q1[i];
        const double lower_bound = q1[i] - 1.5 * iqr;
        const double upper_bound = q3[i] + 1.5 * iqr;
        keep[i] = values[i] >= lower_bound && values[i] <= upper_bound;
    }
}

}  // namespace vantrosk::kernels
