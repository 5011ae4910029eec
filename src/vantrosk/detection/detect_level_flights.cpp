// AltitudeAnalyzer.detect_level_flights: segments the samples at one rounded
// altitude, keeps the long ones above the threshold, merges neighbours at the
// same level and renders the level-flight table as text. Column-wise pandas
// calls, the only per-row function being the duration text; where the native
// path (native_detection.cpp) can vouch for a call, its kernel does the
// per-sample steps and, for UTC text, the table itself.
#include "detection/detection.hpp"
#include "detection/native_detection.hpp"
#include "support/call.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"
#include "support/logging.hpp"
#include "support/stage.hpp"
#include "support/text.hpp"

namespace vantrosk::detection {

namespace {

using support::Name;
using support::Ref;

// lambda td: str(td).split()[-1].zfill(8)
Ref duration_text(support::Arguments arguments)
{
    Ref pieces = support::call_method(support::str(arguments[0]), "split"_py);
    Ref last = support::item(pieces, support::integer(-1));
    return support::call_method(last, "zfill"_py, support::integer(8));
}

constexpr const char* duration_text_parameters[] = {"td"};

const support::FunctionSpec duration_text_spec{
    "<lambda>",    "AltitudeAnalyzer.detect_level_flights.<locals>.<lambda>", nullptr, duration_text_parameters, {},
    duration_text,
};

// pd.DataFrame()
Ref empty_frame() { return support::call(support::attr(support::global("pd"_py), "DataFrame"_py)); }

// pd.Timedelta(minutes=value), with `value` evaluated after the lookup.
template <class Value>
Ref timedelta_minutes(Value&& value)
{
    Ref constructor = support::attr(support::global("pd"_py), "Timedelta"_py);
    Ref amount = value();
    return support::call(constructor, support::kw("minutes"_py, amount));
}

// frame[column].dt.tz_convert(self.timezone).dt.strftime("%Y-%m-%d %H:%M:%S")
Ref local_time_text(const Ref& frame, const Name& column, PyObject* self)
{
    Ref convert = support::attr(support::attr(support::item(frame, column), "dt"_py), "tz_convert"_py);
    Ref converted = support::call(convert, support::attr(self, "timezone"_py));
    return support::call_method(support::attr(converted, "dt"_py), "strftime"_py, "%Y-%m-%d %H:%M:%S"_py);
}

// x != x.shift(1): true where a value differs from its predecessor, and at
// the first row, whose predecessor is missing.
Ref differs_from_previous(const Ref& column)
{
    Ref previous = support::call_method(column, "shift"_py, support::integer(1));
    return support::compare(column, previous, Py_NE);
}

// Steps from the sorted copy to `merged` through pandas; an empty Ref when no
// segment qualifies.
Ref merged_by_pandas(PyObject* self, PyObject* input)
{
    Ref df = support::call_method(support::call_method(input, "sort_values"_py, "time"_py), "copy"_py);

    Ref hundred = support::integer(100);
    // The per-sample temporaries live in blocks of their own: Python frees
    // them at the end of the statement, and at a million rows each is 1-8 MB
    // that would otherwise stay resident through the grouping.
    {
        Ref rounded = support::call_method(support::true_divide(support::item(df, "value"_py), hundred), "round"_py);
        support::set_item(df, "altitude"_py, support::multiply(rounded, hundred));
    }
    {
        Ref altitude_changed = differs_from_previous(support::item(df, "altitude"_py));
        Ref time_gap = support::call_method(support::item(df, "time"_py), "diff"_py);
        Ref gap_too_long = support::compare(time_gap, timedelta_minutes([] { return support::integer(5); }), Py_GT);
        time_gap = Ref();
        Ref new_segment = support::bit_or(altitude_changed, gap_too_long);
        altitude_changed = Ref();
        gap_too_long = Ref();
        support::set_item(df, "group_marker"_py, support::call_method(new_segment, "cumsum"_py));
    }

    Ref segments = support::call_method(support::call_method(df, "groupby"_py, "group_marker"_py), "agg"_py,
                                        support::kw("start_time"_py, support::tuple_of("time"_py, "min"_py)),
                                        support::kw("end_time"_py, support::tuple_of("time"_py, "max"_py)),
                                        support::kw("altitude"_py, support::tuple_of("altitude"_py, "first"_py)));
    support::set_item(segments, "duration"_py,
                      support::subtract(support::item(segments, "end_time"_py),
                                        support::item(segments, "start_time"_py)));

    Ref min_duration = timedelta_minutes([self] { return support::attr(self, "minutes"_py); });
    Ref long_enough = support::compare(support::item(segments, "duration"_py), min_duration, Py_GT);
    Ref high_enough = support::compare(support::item(segments, "altitude"_py), support::attr(self, "altitude"_py),
                                       Py_GT);
    Ref qualifies = support::bit_and(long_enough, high_enough);
    Ref level_flights = support::call_method(support::item(segments, qualifies), "copy"_py);

    if (support::truth(support::attr(level_flights, "empty"_py))) {
        return {};
    }

    Ref level_changed = differs_from_previous(support::item(level_flights, "altitude"_py));
    support::set_item(level_flights, "merge_group"_py, support::call_method(level_changed, "cumsum"_py));

    return support::call_method(
        support::call_method(support::call_method(level_flights, "groupby"_py,
                                                  support::list_of("merge_group"_py, "altitude"_py)),
                             "agg"_py, support::kw("start_time"_py, support::tuple_of("start_time"_py, "min"_py)),
                             support::kw("end_time"_py, support::tuple_of("end_time"_py, "max"_py))),
        "reset_index"_py);
}

// From `merged` (merge_group, altitude, start_time, end_time; labels 0 to
// n-1) to the level-flight table before its sort, through pandas.
Ref text_by_pandas(PyObject* self, const Ref& merged)
{
    support::set_item(merged, "duration"_py,
                      support::subtract(support::item(merged, "end_time"_py), support::item(merged, "start_time"_py)));

    // A new function object per call, as a lambda expression makes one.
    Ref durations = support::item(merged, "duration"_py);
    Ref to_text = support::make_function(duration_text_spec, nullptr, support::global("__name__"_py).get());
    support::set_item(merged, "duration_str"_py, support::call_method(durations, "apply"_py, to_text));

    // astype(int) with the built-in type object itself, not a lookup of the
    // name `int`: the column must become int64 whatever the module binds.
    Ref altitudes = support::item(merged, "altitude"_py);
    support::set_item(merged, "altitude"_py,
                      support::call_method(altitudes, "astype"_py, reinterpret_cast<PyObject*>(&PyLong_Type)));

    support::set_item(merged, "start_time"_py, local_time_text(merged, "start_time"_py, self));
    support::set_item(merged, "end_time"_py, local_time_text(merged, "end_time"_py, self));

    Ref result = support::item(merged,
                               support::list_of("start_time"_py, "end_time"_py, "duration_str"_py, "altitude"_py));
    support::set_attr(result.get(), "columns"_py,
                      support::list_of("start_time"_py, "end_time"_py, "duration"_py, "altitude"_py));
    return result;
}

// The pair returned on success: the table sorted by its start-time text
// (here unless `sorted` already).
Ref finished(PyObject* self, const Ref& result, const Ref& start_time, bool sorted)
{
    Ref elapsed = support::elapsed_since(start_time);
    support::log(self, support::debug, [&] {
        Ref count = support::str(support::integer(support::length(result)));
        return support::join({"Detected ", count, " level flights in ", support::format(elapsed, ".2f"_py), "s"});
    });
    if (sorted) {
        return support::tuple_of(result, elapsed);
    }
    Ref frame = support::call_method(result, "sort_values"_py, "start_time"_py);
    return support::tuple_of(frame, elapsed);
}

Ref detect(PyObject* self, PyObject* input, const Ref& start_time)
{
    // Checked at each call: whatever the kernel cannot vouch for takes the
    // pandas steps.
    NativeDetection native = detect_natively(self, input);
    if (native.table) {
        return finished(self, native.table, start_time, true);
    }
    Ref merged = native.handled ? std::move(native.merged) : merged_by_pandas(self, input);
    if (!merged) {
        support::log(self, support::debug, [] { return support::text("No level flights detected"); });
        Ref frame = empty_frame();
        return support::tuple_of(frame, support::elapsed_since(start_time));
    }
    return finished(self, text_by_pandas(self, merged), start_time, false);
}

Ref detect_level_flights(support::Arguments arguments)
{
    PyObject* self = arguments[0];
    support::log(self, support::debug, [] { return support::text("Detecting level flights"); });
    Ref start_time = support::clock_now();
    return support::run_protected_stage(
        self, "Detection failed: ", start_time, [&] { return detect(self, arguments[1], start_time); }, empty_frame);
}

constexpr const char* parameters[] = {"self", "df"};
constexpr support::Annotation annotations[] = {{"df", "pd.DataFrame"}, {"return", "Tuple[pd.DataFrame, float]"}};

}  // namespace

const support::FunctionSpec detect_level_flights_spec{
    "detect_level_flights",
    "AltitudeAnalyzer.detect_level_flights",
    "Identify level flight segments",
    parameters,
    annotations,
    detect_level_flights,
};

}  // namespace vantrosk::detection
