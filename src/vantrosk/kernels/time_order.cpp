/*
 * Puts row numbers in ascending order of time, leaving the times themselves in place, and reports
 * whether that order is the only one. Strictly rising input is recognised first and keeps its row
 * order; otherwise the rows are sorted and neighbours in the result compared for equal times. The
 * overflow check stands apart and relies on the caller's word that the times rise.
 */
#include "kernels/time_order.hpp"

#include <algorithm>
#include <numeric>

namespace vantrosk::kernels {

namespace {

// Sorts `order` (the rows 0..n-1) by time. The rows that keep the time
// rising are kept as they come, the few others sorted and merged in; with
// many out of place, one sort of all.
void sort_by_time(const std::int64_t* times, std::vector<std::size_t>& order)
{
    const auto earlier = [times](std::size_t a, std::size_t b) { return times[a] < times[b]; };
    const std::size_t rows = order.size();
    std::vector<std::size_t> rising, others;
    rising.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        const bool after_last = rising.empty() || times[rising.back()] < times[i];
        // Looking one row ahead keeps a lone spike out of `rising`: of times 1, 2, 9, 3, 4 only
        // the 9 is set aside, else it would push out 3 and 4.
        const bool before_next = i + 1 == rows || times[i] <= times[i + 1];
        (after_last && before_next ? rising : others).push_back(i);
        // Below 16 rows the limit is 0, so the first row set aside leads to the full sort.
        if (others.size() > rows / 16) {
            std::sort(order.begin(), order.end(), earlier);
            return;
        }
    }
    std::sort(others.begin(), others.end(), earlier);
    std::merge(rising.begin(), rising.end(), others.begin(), others.end(), order.begin(), earlier);
}

bool has_ties(const std::int64_t* times, const std::vector<std::size_t>& order)
{
    // Equal times are sure to be neighbours only because `order` already ascends.
    return std::adjacent_find(order.begin(), order.end(),
                              [times](std::size_t a, std::size_t b) { return times[a] == times[b]; }) != order.end();
}

}  // namespace

bool strictly_increasing(const std::int64_t* times, std::size_t count)
{
    for (std::size_t i = 1; i < count; ++i) {
        if (times[i - 1] >= times[i]) {
            return false;
        }
    }
    return true;
}

bool time_differences_fit(const std::int64_t* times, std::size_t count, bool increasing)
{
    if (count == 0) {
        return true;
    }
    std::int64_t lowest = times[0], highest = times[count - 1];
    if (!increasing) {
        const auto [low, high] = std::minmax_element(times, times + count);
        lowest = *low;
        highest = *high;
    }
    // The widest difference decides: when it fits, every other one does, in either sign.
    std::int64_t span = 0;
    return !__builtin_sub_overflow(highest, lowest, &span);
}

TimeOrder ascending_time_order(const std::int64_t* times, std::size_t count, std::vector<std::size_t>& order)
{
    order.resize(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (strictly_increasing(times, count)) {
        return TimeOrder::increasing;
    }
    sort_by_time(times, order);
    return has_ties(times, order) ? TimeOrder::ties : TimeOrder::unique;
}

bool unique_time_order(const std::int64_t* times, std::size_t count, std::vector<std::size_t>& order)
{
    return ascending_time_order(times, count, order) != TimeOrder::ties;
}

}  // namespace vantrosk::kernels
