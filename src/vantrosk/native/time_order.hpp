// The row order sort_values("time") gives a sample table: the kernel's
// ascending order, and among equal times numpy's own quicksort argsort,
// which pandas uses and which is not stable.
#pragma once

#include "native/sample_table.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace vantrosk::native {

struct RowOrder {
    bool increasing = false;        // the rows are in time order already, and `rows` is empty
    std::vector<std::size_t> rows;  // else the input rows in time order
};

// Nothing when numpy's answer is not an indexer of every row (the caller
// then takes the library calls).
std::optional<RowOrder> time_order(const SampleTable& table);

}  // namespace vantrosk::native
