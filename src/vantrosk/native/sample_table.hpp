// The flight sample table as the native stages read it: checked to be the
// plain pandas frame the library calls would see, and handed on as plain
// buffers.
#pragma once

#include "support/buffer.hpp"
#include "support/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantrosk::native {

enum class ValueType { int64, float64 };

// Read-only views of a frame's two columns, valid while this object lives
// (it holds the arrays). Times have no NaT; int64 values lie within
// +-2**53, so that each is exactly a double.
class SampleTable {
public:
    std::size_t rows() const noexcept { return rows_; }
    // Ticks since the epoch, UTC, `ticks_per_second` of them a second
    // (1, 1000, 10**6 or 10**9 for the units s, ms, us and ns).
    const std::int64_t* times() const noexcept { return static_cast<const std::int64_t*>(time_view_.data()); }
    std::int64_t ticks_per_second() const noexcept { return ticks_per_second_; }
    // The int64 numpy array behind times() (borrowed), and its unit as
    // pandas spells it ("s", "ms", "us" or "ns").
    PyObject* time_ticks() const noexcept { return time_array_.get(); }
    const char* time_unit() const noexcept;
    ValueType value_type() const noexcept { return value_type_; }
    // The values, for value_type() int64 and float64 respectively.
    const std::int64_t* int_values() const noexcept { return static_cast<const std::int64_t*>(value_view_.data()); }
    const double* float_values() const noexcept { return static_cast<const double*>(value_view_.data()); }
    double value(std::size_t row) const noexcept
    {
        return value_type_ == ValueType::int64 ? static_cast<double>(int_values()[row]) : float_values()[row];
    }
    // The "time" column's DatetimeArray (borrowed), for taking times from it.
    PyObject* time_column() const noexcept { return time_column_.get(); }
    // The "value" column's numpy array (borrowed).
    PyObject* value_column() const noexcept { return value_array_.get(); }

private:
    friend std::optional<SampleTable> sample_table(PyObject* frame);
    SampleTable() = default;

    std::size_t rows_ = 0;
    std::int64_t ticks_per_second_ = 0;
    ValueType value_type_ = ValueType::float64;
    support::Ref time_column_;
    support::Ref time_array_;
    support::Ref value_array_;
    support::BufferView time_view_;
    support::BufferView value_view_;
};

// The columns of `frame` when it is exactly a pandas DataFrame (not a
// subclass) whose columns are exactly "time" (label equal to that str),
// datetime64 of any unit in a zone pandas treats as UTC, without NaT, and "value", int64 or float64
// (NaN and infinity allowed); columns that are strided views (a frame
// sliced with a step) are read from contiguous copies; whose index is a RangeIndex or an int64 Index (the index the
// library calls carry as they do for any); with no attrs and duplicate labels allowed. Nothing for anything else: the
// caller then takes the library calls. Checks only, with no side effect on the frame beyond pandas' own column access.
std::optional<SampleTable> sample_table(PyObject* frame);

}  // namespace vantrosk::native
