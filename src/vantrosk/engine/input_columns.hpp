// The two columns of a batch of many flights, read in place through the
// Arrow C data interface: the batch's buffers stay the producer's, held
// (and never written) until the call ends, and each flight's thread reads
// its own rows from them.
#pragma once

#include "engine/arrow_abi.hpp"
#include "support/ref.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vantrosk::engine {

// One record batch's slice of the two columns.
struct Chunk {
    std::size_t first_row = 0;  // of the whole batch
    std::size_t rows = 0;
    const std::int64_t* ticks = nullptr;      // already at the batch's first row
    const std::uint8_t* time_bits = nullptr;  // validity, or null when all are valid
    std::int64_t time_bit_offset = 0;
    const void* values = nullptr;  // int64 or float64, at the batch's first row
    const std::uint8_t* value_bits = nullptr;
    std::int64_t value_bit_offset = 0;

    static bool bit(const std::uint8_t* bits, std::int64_t k) noexcept
    {
        return bits == nullptr || ((bits[k >> 3] >> (k & 7)) & 1) != 0;
    }
    bool time_valid(std::size_t i) const noexcept
    {
        return bit(time_bits, time_bit_offset + static_cast<std::int64_t>(i));
    }
    bool value_valid(std::size_t i) const noexcept
    {
        return bit(value_bits, value_bit_offset + static_cast<std::int64_t>(i));
    }
};

class InputColumns {
public:
    InputColumns() = default;
    InputColumns(const InputColumns&) = delete;
    InputColumns& operator=(const InputColumns&) = delete;
    InputColumns(InputColumns&&) = default;
    // Releases the batches to their producer: needs the GIL (a producer's
    // buffers may be Python objects).
    ~InputColumns();

    std::size_t rows() const noexcept { return rows_; }
    // Times are ticks of which this many make a nanosecond.
    std::int64_t nanoseconds_per_tick() const noexcept { return nanoseconds_per_tick_; }
    bool integer_values() const noexcept { return integer_values_; }

    // Columns over plain arrays without nulls, which must outlive them.
    static InputColumns over(const std::int64_t* ticks, const void* values, std::size_t rows, bool integer_values,
                             std::int64_t ticks_per_second);

    // visit(chunk, i) for each row in [begin, end), i the row's index in its chunk.
    template <class Visit>
    void each_row(std::size_t begin, std::size_t end, Visit&& visit) const
    {
        auto chunk = std::upper_bound(chunks_.begin(), chunks_.end(), begin,
                                      [](std::size_t row, const Chunk& c) { return row < c.first_row; });
        for (std::size_t row = begin; row < end; ++chunk) {
            const Chunk& c = *(chunk - 1);
            const std::size_t stop = std::min(end, c.first_row + c.rows);
            for (; row < stop; ++row) {
                visit(c, row - c.first_row);
            }
        }
    }

private:
    friend InputColumns read_columns(PyObject*, PyObject*, PyObject*, std::optional<std::int64_t>);
    struct Release {
        void operator()(ArrowArray* array) const;
    };

    std::size_t rows_ = 0;
    std::int64_t nanoseconds_per_tick_ = 1;
    bool integer_values_ = false;
    std::vector<Chunk> chunks_;  // non-empty batches, in order
    std::vector<std::unique_ptr<ArrowArray, Release>> held_;
};

// Reads `time_column` and `value_column` (str) of a pyarrow Table,
// RecordBatchReader or RecordBatch (anything with __arrow_c_stream__ or
// __arrow_c_array__). Times are timestamps of any unit and zone, or int64 in
// `ticks_per_second` when given; values int64 or float64. TypeError for any
// other type, KeyError for a missing column. Needs the GIL.
InputColumns read_columns(PyObject* batch, PyObject* time_column, PyObject* value_column,
                          std::optional<std::int64_t> ticks_per_second);

}  // namespace vantrosk::engine
