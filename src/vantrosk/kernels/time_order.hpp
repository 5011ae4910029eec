// The order of a flight's samples in time, as every stage needs it before
// its own arithmetic: whether the rows already rise strictly, whether any
// difference of two times overflows int64, and the ascending order of the
// rows when no two times are equal. With equal times the order among them is
// the one numpy's argsort(kind="quicksort") happens to give (pandas'
// sort_values uses it), which only numpy can say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrosk::kernels {

// Whether the rows are already in strictly increasing time: then their own
// order is the only sorted one.
bool strictly_increasing(const std::int64_t* times, std::size_t count);

// Whether every difference of two times fits in int64, so that no gap or
// duration overflows (`increasing`: as strictly_increasing found).
bool time_differences_fit(const std::int64_t* times, std::size_t count, bool increasing);

// How the rows stand in time, as ascending_time_order finds them.
enum class TimeOrder {
    increasing,  // strictly increasing: `order` is 0..n-1, the only sorted order
    unique,      // no two times equal: `order` is the only ascending order
    ties,        // equal times: `order` ascends, but among equal times the caller
                 // must ask numpy's argsort(kind="quicksort") for the order
};

// The rows in ascending time order, into `order` (resized to `count`).
// Traces mostly arrive nearly in order, which costs close to one pass.
// Throws std::bad_alloc when memory runs out.
TimeOrder ascending_time_order(const std::int64_t* times, std::size_t count, std::vector<std::size_t>& order);

// The rows in ascending time order. True when the order is the only one
// (no two times equal); with ties the caller must take the order of the
// sort it reproduces. Throws std::bad_alloc when memory runs out.
bool unique_time_order(const std::int64_t* times, std::size_t count, std::vector<std::size_t>& order);

}  // namespace vantrosk::kernels
