// The two columns of a batch of many flights, read once through the Arrow C
// data interface into plain arrays the flights' threads share read-only.
#pragma once

#include "support/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrosk::engine {

struct InputColumns {
    // UTC instants in nanoseconds; time_ok[i] is 0 for a missing time and
    // for one that nanoseconds cannot hold (the per-flight path fails there).
    std::vector<std::int64_t> times;
    std::vector<std::uint8_t> time_ok;
    // Altitudes as their column stores them: int64 or float64, one of them.
    bool integer_values = false;
    std::vector<std::int64_t> int_values;
    std::vector<double> float_values;
    std::vector<std::uint8_t> value_ok;  // 0 where the value is null

    std::size_t rows() const noexcept { return times.size(); }
};

// Reads `time_column` and `value_column` (str) of a pyarrow Table,
// RecordBatchReader or RecordBatch (anything with __arrow_c_stream__ or
// __arrow_c_array__). Times are timestamps of any unit and zone, or int64 in
// `ticks_per_second` when given; values int64 or float64. TypeError for any
// other type, KeyError for a missing column. Needs the GIL.
InputColumns read_columns(PyObject* batch, PyObject* time_column, PyObject* value_column,
                          std::optional<std::int64_t> ticks_per_second);

}  // namespace vantrosk::engine
