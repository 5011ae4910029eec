// When and how the simple filter computes its two tests with the kernels
// instead of pandas' rolling windows, and builds the same frame.
#include "filters/simple_native.hpp"

#include "kernels/simple_filter.hpp"
#include "native/frame_from_arrays.hpp"
#include "native/guard_facts.hpp"
#include "native/libraries.hpp"
#include "native/numpy_array.hpp"
#include "native/sample_table.hpp"
#include "native/settings.hpp"
#include "native/time_order.hpp"
#include "support/call.hpp"
#include "support/gil.hpp"
#include "support/lookup.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

namespace vantrosk::filters {

namespace {

using support::Ref;
using Positions = std::vector<std::size_t>;

// simple_jump_threshold as the double the comparison with a float64 column
// uses: a float, or an int that converts exactly.
std::optional<double> jump_threshold(PyObject* self)
{
    return native::exact_number_setting(self, "simple_jump_threshold"_py, native::largest_exact_integer);
}

// simple_window_size when it is an int of at least 1 (anything else makes
// pandas raise, which the library calls report); beyond the range of a size
// it loses every comparison with the row count, so the largest stands for it.
std::optional<std::size_t> window_size(PyObject* self)
{
    std::optional<long long> size = native::exact_int_setting(self, "simple_window_size"_py, 1,
                                                              std::numeric_limits<long long>::max(),
                                                              native::Above::highest);
    if (!size) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(*size);
}

bool is_identity(const Positions& positions)
{
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] != i) {
            return false;
        }
    }
    return true;
}

struct Selection {
    Positions order;      // input rows in time order
    Positions jump_kept;  // positions in that order that pass the jump test
    Positions band_kept;  // positions among those that pass the band test
    Positions rows;       // the input rows of the result, in order
};

Selection select_rows(const native::SampleTable& table, Positions order, double threshold, std::size_t size)
{
    Selection selection;
    selection.order = std::move(order);
    support::without_gil([&] {
        const std::size_t rows = table.rows();
        std::vector<double> values(rows);
        const std::int64_t* integers = table.int_values();
        const double* floats = table.float_values();
        if (table.value_type() == native::ValueType::int64) {
            for (std::size_t k = 0; k < rows; ++k) {
                values[k] = static_cast<double>(integers[selection.order[k]]);
            }
        } else {
            for (std::size_t k = 0; k < rows; ++k) {
                values[k] = floats[selection.order[k]];
            }
        }
        std::unique_ptr<bool[]> keep(new bool[rows]);
        kernels::jump_test(values.data(), rows, threshold, keep.get());
        selection.jump_kept.reserve(rows);
        std::size_t total = 0;
        for (std::size_t k = 0; k < rows; ++k) {
            if (keep[k]) {
                values[total++] = values[k];
                selection.jump_kept.push_back(k);
            }
        }
        // min(self.simple_window_size, half): the setting unless half is smaller.
        const std::size_t half = std::max<std::size_t>(total / 2, 1);
        const std::size_t window = half < size ? half : size;
        kernels::band_test(values.data(), total, window, keep.get());
        selection.band_kept.reserve(total);
        selection.rows.reserve(total);
        for (std::size_t j = 0; j < total; ++j) {
            if (keep[j]) {
                selection.band_kept.push_back(j);
                selection.rows.push_back(selection.order[selection.jump_kept[j]]);
            }
        }
    });
    return selection;
}

// Whether the labels a RangeIndex would give these positions are equally
// spaced, i.e. whether Index.take may hand back a RangeIndex for them.
bool evenly_spaced(const Positions& positions)
{
    const auto step = [&](std::size_t i) {
        return static_cast<std::int64_t>(positions[i]) - static_cast<std::int64_t>(positions[i - 1]);
    };
    for (std::size_t i = 2; i < positions.size(); ++i) {
        if (step(i) != step(1)) {
            return false;
        }
    }
    return true;
}

// df.take(positions) for a sample table without attrs: each column's array
// taken, the row labels taken, the column labels a view of the input's, put
// together as DataFrame.take's block manager does, without its checks of
// positions the kernels made; df.take itself where DataFrame._from_arrays is
// not pandas' own.
Ref taken_rows(PyObject* df, const native::SampleTable& table, const Ref& positions)
{
    Ref frame_from_arrays = native::pandas_frame_from_arrays();
    if (!frame_from_arrays) {
        return support::call_method(df, "take"_py, positions);
    }
    std::vector<Ref> columns;
    columns.push_back(support::call_method(table.time_column(), "take"_py, positions));
    columns.push_back(support::call_method(table.value_column(), "take"_py, positions));
    Ref labels = support::call_method(support::attr(df, "columns"_py), "view"_py);
    Ref index = support::call_method(support::attr(df, "index"_py), "take"_py, positions);
    return native::frame_of_arrays(frame_from_arrays, std::move(columns), labels, index);
}

// The frame the library calls return: the input's rows taken in result
// order. Each of the library's steps (sort, jump mask, band mask) takes
// from the index before; where a RangeIndex could come out of a take,
// its type depends on every step, so they are replayed on the index.
Ref build_result(PyObject* df, const native::SampleTable& table, const Selection& selection)
{
    const std::size_t rows = selection.order.size();
    const bool sorted = is_identity(selection.order);
    const bool all_jumps_kept = selection.jump_kept.size() == rows;
    const bool all_bands_kept = selection.band_kept.size() == selection.jump_kept.size();
    if (sorted && all_jumps_kept && all_bands_kept) {
        return support::call_method(df, "copy"_py);
    }
    Ref result = taken_rows(df, table, native::numpy_array(selection.rows));
    const int steps = int{!sorted} + int{!all_jumps_kept} + int{!all_bands_kept};
    Ref index = support::attr(df, "index"_py);
    Ref range_index = support::imported_attribute("pandas.core.indexes.range", "RangeIndex"_py);
    // An int64 Index stays one through any takes; so does a RangeIndex
    // whose result is not evenly spaced, whatever the steps before.
    if (steps == 1 || reinterpret_cast<PyObject*>(Py_TYPE(index.get())) != range_index.get() ||
        !evenly_spaced(selection.rows)) {
        return result;
    }
    if (!sorted) {
        index = support::call_method(index, "take"_py, native::numpy_array(selection.order));
    }
    if (!all_jumps_kept) {
        index = support::call_method(index, "take"_py, native::numpy_array(selection.jump_kept));
    }
    if (!all_bands_kept) {
        index = support::call_method(index, "take"_py, native::numpy_array(selection.band_kept));
    }
    support::set_attr(result.get(), "index"_py, index);
    return result;
}

// The pandas methods whose calls the kernels stand in for are pandas' own:
// one a caller replaced (a spy, a wrapper) is called by the library path.
bool pandas_methods_are_pandas()
{
    return native::library_methods(support::imported_attribute("pandas.core.frame", "DataFrame"_py),
                                   {&"copy"_py, &"sort_values"_py, &"drop"_py, &"__getitem__"_py, &"__setitem__"_py},
                                   "pandas") &&
           native::library_methods(support::imported_attribute("pandas.core.series", "Series"_py),
                                   {&"diff"_py, &"abs"_py, &"isna"_py, &"rolling"_py, &"__lt__"_py, &"__or__"_py,
                                    &"__sub__"_py, &"__rmul__"_py, &"__add__"_py, &"__ge__"_py, &"__le__"_py,
                                    &"__and__"_py},
                                   "pandas") &&
           native::library_methods(support::imported_attribute("pandas.core.window.rolling", "Rolling"_py),
                                   {&"median"_py, &"quantile"_py}, "pandas");
}

}  // namespace

std::optional<SimpleFilterOutcome> native_simple_filter(PyObject* self, PyObject* df)
{
    if (!native::pandas_is_verified() || !pandas_methods_are_pandas()) {
        return std::nullopt;
    }
    std::optional<native::SampleTable> table = native::sample_table(df);
    if (!table) {
        return std::nullopt;
    }
    std::optional<double> threshold = jump_threshold(self);
    std::optional<std::size_t> size = window_size(self);
    if (!threshold || !size) {
        return std::nullopt;
    }
    std::optional<native::RowOrder> order = native::time_order(*table);
    if (!order) {
        return std::nullopt;
    }
    if (order->increasing) {
        order->rows.resize(table->rows());
        std::iota(order->rows.begin(), order->rows.end(), std::size_t{0});
    }
    Selection selection = select_rows(*table, std::move(order->rows), *threshold, *size);
    SimpleFilterOutcome outcome;
    outcome.total = static_cast<Py_ssize_t>(selection.jump_kept.size());
    outcome.result = build_result(df, *table, selection);
    return outcome;
}

}  // namespace vantrosk::filters
