// When and how the detection computes its level flights with the kernel
// instead of pandas' sort, rounding, segment markers and groupings, and
// writes the table's text itself where that is plain arithmetic.
#include "detection/native_detection.hpp"

#include "kernels/level_flight_text.hpp"
#include "kernels/level_flights.hpp"
#include "kernels/time_order.hpp"
#include "native/arrow_text.hpp"
#include "native/guard_facts.hpp"
#include "native/libraries.hpp"
#include "native/numpy_array.hpp"
#include "native/sample_table.hpp"
#include "native/settings.hpp"
#include "native/time_order.hpp"
#include "support/call.hpp"
#include "support/gil.hpp"
#include "support/globals.hpp"
#include "support/lookup.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrosk::detection {

namespace {

using support::Ref;

// pd.DataFrame(columns), the columns a dict in their order.
Ref frame_of(const Ref& columns)
{
    return support::call(support::attr(support::global("pd"_py), "DataFrame"_py), columns);
}

// pd.DataFrame({"merge_group": 1..n, "altitude": ..., "start_time": ...,
// "end_time": ...}) with the times taken from the input's own column, so
// that unit and time zone are the input's.
Ref merged_frame(const native::SampleTable& table, const std::vector<kernels::LevelFlight>& flights)
{
    const std::size_t count = flights.size();
    Ref groups = native::numpy_array<std::int64_t>(count, [](std::size_t i) { return std::int64_t(i + 1); });
    Ref altitudes = native::numpy_array<double>(count, [&](std::size_t i) { return flights[i].altitude; });
    Ref first_rows = native::numpy_array<std::size_t>(count, [&](std::size_t i) { return flights[i].first_row; });
    Ref last_rows = native::numpy_array<std::size_t>(count, [&](std::size_t i) { return flights[i].last_row; });
    Ref columns = support::dict();
    support::set_item(columns, "merge_group"_py, groups);
    support::set_item(columns, "altitude"_py, altitudes);
    support::set_item(columns, "start_time"_py, support::call_method(table.time_column(), "take"_py, first_rows));
    support::set_item(columns, "end_time"_py, support::call_method(table.time_column(), "take"_py, last_rows));
    return frame_of(columns);
}

bool is_text(PyObject* object, std::string_view expected)
{
    if (!PyUnicode_CheckExact(object)) {
        return false;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        PyErr_Clear();  // lone surrogates: not "UTC"
        return false;
    }
    return std::string_view(data, static_cast<std::size_t>(size)) == expected;
}

// Local time is UTC when `timezone` is the text "UTC" or pytz's UTC, read
// without side effects: then the text is arithmetic on the UTC ticks.
bool output_in_utc(PyObject* self)
{
    Ref zone = support::plain_instance_attribute(self, "timezone"_py);
    if (!zone) {
        return false;
    }
    if (is_text(zone.get(), "UTC")) {
        return true;
    }
    Ref utc = support::imported_attribute("pytz", "utc"_py);
    return utc && zone.get() == utc.get();
}

// Series.apply is pandas' own, so that the duration function it would be
// handed is seen by nobody but pandas.
bool apply_is_pandas_own()
{
    return native::library_methods(support::imported_attribute("pandas", "Series"_py), {&"apply"_py}, "pandas");
}

Ref text_list(const std::vector<std::string>& texts)
{
    std::vector<Ref> items;
    items.reserve(texts.size());
    for (const std::string& text : texts) {
        items.push_back(Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    }
    return support::list_from(std::move(items));
}

// The row labels sort_values gives a table of `count` rows with default
// labels when it takes them in `order`: the labels unchanged when the order
// is theirs, else pandas' own take of them.
Ref sorted_labels(const std::vector<std::size_t>& order)
{
    Ref labels = support::call(support::attr(support::global("pd"_py), "RangeIndex"_py),
                               support::integer(static_cast<long long>(order.size())));
    bool identity = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        identity = identity && order[i] == i;
    }
    if (identity) {
        return labels;
    }
    return support::call_method(labels, "take"_py, native::numpy_array(order));
}

// The level-flight table as result.sort_values("start_time") returns it,
// written here: UTC times in years 1000 to 9999, finite altitudes within
// int64 and start times of distinct text (so that the sort has one answer);
// else nothing and pandas writes it.
Ref sorted_table(const native::SampleTable& table, const std::vector<kernels::LevelFlight>& flights)
{
    std::vector<std::string> starts, ends, durations;
    for (const kernels::LevelFlight& flight : flights) {
        const std::int64_t first = table.times()[flight.first_row];
        const std::int64_t last = table.times()[flight.last_row];
        std::optional<std::string> start = kernels::utc_time_text(first, table.ticks_per_second());
        std::optional<std::string> end = kernels::utc_time_text(last, table.ticks_per_second());
        if (!start || !end || !(std::fabs(flight.altitude) < native::largest_int_altitude)) {
            return {};
        }
        starts.push_back(std::move(*start));
        ends.push_back(std::move(*end));
        durations.push_back(kernels::duration_text(last - first, table.ticks_per_second()));
    }
    std::vector<std::size_t> order(flights.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });
    if (std::adjacent_find(order.begin(), order.end(),
                           [&](std::size_t a, std::size_t b) { return starts[a] == starts[b]; }) != order.end()) {
        return {};
    }

    auto in_order = [&](const std::vector<std::string>& texts) {
        std::vector<std::string> sorted;
        for (std::size_t row : order) {
            sorted.push_back(texts[row]);
        }
        return sorted;
    };
    Ref altitudes = native::numpy_array<std::int64_t>(flights.size(), [&](std::size_t i) {
        return static_cast<std::int64_t>(flights[order[i]].altitude);
    });
    Ref labels = sorted_labels(order);
    std::optional<native::ArrowText> arrow = native::ArrowText::when_pandas_default();
    if (!arrow) {
        Ref constructor = support::attr(support::global("pd"_py), "DataFrame"_py);
        Ref columns = support::dict();
        support::set_item(columns, "start_time"_py, text_list(in_order(starts)));
        support::set_item(columns, "end_time"_py, text_list(in_order(ends)));
        support::set_item(columns, "duration"_py, text_list(in_order(durations)));
        support::set_item(columns, "altitude"_py, altitudes);
        return support::call(constructor, columns, support::kw("index"_py, labels), support::kw("copy"_py, Py_False));
    }
    std::vector<Ref> arrays;
    arrays.push_back(arrow->column(in_order(starts)));
    arrays.push_back(arrow->column(in_order(ends)));
    arrays.push_back(arrow->column(in_order(durations)));
    arrays.push_back(std::move(altitudes));
    return arrow->frame(std::move(arrays), {"start_time", "end_time", "duration", "altitude"}, labels);
}

}  // namespace

NativeDetection detect_natively(PyObject* self, PyObject* df)
{
    NativeDetection detection;
    if (!native::pandas_is_verified()) {
        return detection;
    }
    std::optional<native::SampleTable> table = native::sample_table(df);
    if (!table) {
        return detection;
    }
    std::optional<long long> minutes = native::exact_int_setting(self, "minutes"_py, -native::largest_detection_minutes,
                                                                 native::largest_detection_minutes);
    std::optional<long long> altitude = native::exact_int_setting(self, "altitude"_py, -native::largest_exact_integer,
                                                                  native::largest_exact_integer);
    if (!minutes || !altitude) {
        return detection;
    }

    kernels::FlightSamples samples;
    samples.times = table->times();
    if (table->value_type() == native::ValueType::int64) {
        samples.int_values = table->int_values();
    } else {
        samples.float_values = table->float_values();
    }
    samples.count = table->rows();
    samples.ticks_per_second = table->ticks_per_second();
    kernels::LevelFlightRule rule;
    rule.min_duration_ticks = static_cast<std::int64_t>(*minutes) * 60 * samples.ticks_per_second;
    rule.min_altitude = static_cast<double>(*altitude);

    // Gaps or durations that overflow raise in pandas: the pandas steps say how.
    std::optional<native::RowOrder> order = native::time_order(*table);
    if (!order) {
        return detection;
    }
    bool fit = false;
    support::without_gil([&] { fit = kernels::time_differences_fit(samples.times, samples.count, order->increasing); });
    if (!fit) {
        return detection;
    }
    std::vector<kernels::LevelFlight> flights;
    support::without_gil(
        [&] { flights = kernels::level_flights(samples, order->increasing ? nullptr : order->rows.data(), rule); });
    detection.handled = true;
    if (flights.empty()) {
        return detection;
    }
    if (output_in_utc(self) && apply_is_pandas_own()) {
        detection.table = sorted_table(*table, flights);
    }
    if (!detection.table) {
        detection.merged = merged_frame(*table, flights);
    }
    return detection;
}

}  // namespace vantrosk::detection
