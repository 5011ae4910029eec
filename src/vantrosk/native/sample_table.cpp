#include "native/sample_table.hpp"

#include "native/guard_facts.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/gil.hpp"
#include "support/lookup.hpp"

#include <algorithm>
#include <string_view>

namespace vantrosk::native {

using support::attr;
using support::BufferView;
using support::call;
using support::call_method;
using support::check_status;
using support::compare;
using support::imported_attribute;
using support::imported_module;
using support::integer;
using support::length;
using support::Ref;
using support::text_of;
using support::truth;
using support::without_gil;

namespace {

constexpr std::int64_t not_a_time = INT64_MIN;  // NaT as pandas stores it

bool is_exactly(const Ref& object, const Ref& type)
{
    return object && type && reinterpret_cast<PyObject*>(Py_TYPE(object.get())) == type.get();
}

std::int64_t ticks_per_second(PyObject* unit)
{
    std::optional<std::string_view> text = text_of(unit);
    if (!text) {
        return 0;
    }
    if (*text == "s") {
        return 1;
    }
    if (*text == "ms") {
        return 1'000;
    }
    if (*text == "us") {
        return 1'000'000;
    }
    if (*text == "ns") {
        return 1'000'000'000;
    }
    return 0;
}

// A view of an exact numpy ndarray of `rows` 8-byte items in native byte
// order, int64 when `integral`, float64 otherwise. A strided column (a
// frame sliced with a step, or reversed) is copied into a contiguous one,
// which then replaces `array`.
BufferView column_view(Ref& array, std::size_t rows, bool integral)
{
    if (!is_exactly(array, imported_attribute("numpy", "ndarray"_py))) {
        return {};
    }
    BufferView view = BufferView::contiguous_vector(array.get());
    if (!view) {
        Ref contiguous = call(attr(imported_module("numpy"), "ascontiguousarray"_py), array);
        view = BufferView::contiguous_vector(contiguous.get());
        array = std::move(contiguous);
    }
    if (!view || view.size() != rows || view.item_size() != 8) {
        return {};
    }
    const std::string_view format = view.format();
    const bool matches = integral ? (format == "l" || format == "q") : format == "d";
    return matches ? std::move(view) : BufferView();
}

// Whether the two columns are "time" then "value", through the columns'
// own hash table: reading the labels of a pyarrow-backed Index one by one
// costs more than the rest of the checks together. With both labels
// present among two, "time" at 0 leaves "value" at 1.
bool columns_are_time_and_value(PyObject* frame)
{
    Ref columns = attr(frame, "columns"_py);
    if (!is_exactly(columns, imported_attribute("pandas.core.indexes.base", "Index"_py)) || length(columns) != 2) {
        return false;
    }
    if (check_status(PySequence_Contains(columns.get(), "time"_py.get())) != 1 ||
        check_status(PySequence_Contains(columns.get(), "value"_py.get())) != 1) {
        return false;
    }
    Ref location = call_method(columns, "get_loc"_py, "time"_py);
    return PyLong_CheckExact(location.get()) && PyLong_AsLong(location.get()) == 0;
}

bool index_is_carried(PyObject* frame)
{
    Ref index = attr(frame, "index"_py);
    if (is_exactly(index, imported_attribute("pandas.core.indexes.range", "RangeIndex"_py))) {
        return true;
    }
    if (!is_exactly(index, imported_attribute("pandas.core.indexes.base", "Index"_py))) {
        return false;
    }
    Ref dtype = attr(index, "dtype"_py);
    Ref numpy_dtype = imported_attribute("numpy", "dtype"_py);
    return numpy_dtype && check_status(PyObject_IsInstance(dtype.get(), numpy_dtype.get())) == 1 &&
           truth(compare(dtype.get(), "int64"_py.get(), Py_EQ));
}

// Whether pandas treats the zone as UTC, by its own test (timezones.is_utc:
// datetime.timezone.utc, zoneinfo's cached UTC, pytz's, dateutil's...): the
// zone of a column pandas read from Parquet is zoneinfo's. The column's
// ticks are UTC instants whatever the zone; the zone object itself stays
// with the column taken from, as on the library path.
bool utc_zone(const Ref& zone)
{
    Ref stdlib = imported_attribute("datetime", "timezone"_py);
    if (stdlib && zone.get() == attr(stdlib, "utc"_py).get()) {
        return true;
    }
    // is_utc takes tzinfo objects only.
    Ref is_utc = imported_attribute("pandas._libs.tslibs.timezones", "is_utc"_py);
    Ref tzinfo = imported_attribute("datetime", "tzinfo"_py);
    if (!is_utc || !tzinfo || !PyType_Check(tzinfo.get()) ||
        !PyType_IsSubtype(Py_TYPE(zone.get()), reinterpret_cast<PyTypeObject*>(tzinfo.get()))) {
        return false;
    }
    return call(is_utc, zone).get() == Py_True;
}

bool plain_frame(PyObject* frame)
{
    Ref attrs = attr(frame, "attrs"_py);
    if (!PyDict_CheckExact(attrs.get()) || PyDict_GET_SIZE(attrs.get()) != 0) {
        return false;
    }
    Ref flags = attr(frame, "flags"_py);
    return attr(flags, "allows_duplicate_labels"_py).get() == Py_True;
}

}  // namespace

const char* SampleTable::time_unit() const noexcept
{
    switch (ticks_per_second_) {
        case 1:
            return "s";
        case 1'000:
            return "ms";
        case 1'000'000:
            return "us";
        default:
            return "ns";
    }
}

std::optional<SampleTable> sample_table(PyObject* frame)
{
    if (!is_exactly(Ref::borrow(frame), imported_attribute("pandas.core.frame", "DataFrame"_py))) {
        return std::nullopt;
    }
    if (!columns_are_time_and_value(frame) || !index_is_carried(frame) || !plain_frame(frame)) {
        return std::nullopt;
    }
    SampleTable table;
    table.rows_ = static_cast<std::size_t>(length(frame));

    // The columns' arrays as the frame stores them, without the Series that
    // frame["time"] would build around them: DataFrame._get_column_array
    // (read-only use, as it asks) of the verified releases, a tenth of the
    // cost and no entry in pandas 2's item cache.
    Ref time_values = call_method(frame, "_get_column_array"_py, integer(0));
    if (!is_exactly(time_values, imported_attribute("pandas.core.arrays.datetimes", "DatetimeArray"_py))) {
        return std::nullopt;
    }
    Ref time_dtype = attr(time_values, "dtype"_py);
    if (!is_exactly(time_dtype, imported_attribute("pandas.core.dtypes.dtypes", "DatetimeTZDtype"_py))) {
        return std::nullopt;
    }
    if (!utc_zone(attr(time_dtype, "tz"_py))) {
        return std::nullopt;
    }
    table.ticks_per_second_ = ticks_per_second(attr(time_dtype, "unit"_py).get());
    if (table.ticks_per_second_ == 0) {
        return std::nullopt;
    }
    table.time_array_ = attr(time_values, "asi8"_py);
    table.time_column_ = std::move(time_values);
    table.time_view_ = column_view(table.time_array_, table.rows_, true);

    table.value_array_ = call_method(frame, "_get_column_array"_py, integer(1));
    table.value_view_ = column_view(table.value_array_, table.rows_, true);
    table.value_type_ = ValueType::int64;
    if (!table.value_view_) {
        table.value_view_ = column_view(table.value_array_, table.rows_, false);
        table.value_type_ = ValueType::float64;
    }
    if (!table.time_view_ || !table.value_view_) {
        return std::nullopt;
    }

    bool usable = true;
    without_gil([&] {
        const std::int64_t* times = table.times();
        usable = std::find(times, times + table.rows_, not_a_time) == times + table.rows_;
        if (usable && table.value_type_ == ValueType::int64) {
            const std::int64_t* values = table.int_values();
            usable = std::all_of(values, values + table.rows_, [](std::int64_t v) {
                return v >= -largest_exact_integer && v <= largest_exact_integer;
            });
        }
    });
    if (!usable) {
        return std::nullopt;
    }
    return table;
}

}  // namespace vantrosk::native
