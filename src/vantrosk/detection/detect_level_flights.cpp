// AltitudeAnalyzer.detect_level_flights: segments the samples at one rounded
// altitude, keeps the long ones above the threshold, merges neighbours at the
// same level and renders the level-flight table as text. Column-wise pandas
// calls throughout; the only per-row function is the duration text.
#include "detection/detection.hpp"
#include "support/call.hpp"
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
    static Name split{"split"};
    static Name zfill{"zfill"};
    Ref pieces = support::call_method(support::str(arguments[0]), split);
    Ref last = support::item(pieces, support::integer(-1));
    return support::call_method(last, zfill, support::integer(8));
}

constexpr const char* duration_text_parameters[] = {"td"};

const support::FunctionSpec duration_text_spec{
    "<lambda>", "AltitudeAnalyzer.detect_level_flights.<locals>.<lambda>", nullptr, duration_text_parameters, {},
    duration_text,
};

Name pd_name{"pd"};
Name data_frame{"DataFrame"};
Name time_column{"time"};
Name start_time_column{"start_time"};
Name end_time_column{"end_time"};
Name altitude_column{"altitude"};
Name duration_column{"duration"};

// pd.DataFrame()
Ref empty_frame() { return support::call(support::attr(support::global(pd_name), data_frame)); }

// pd.Timedelta(minutes=value), with `value` evaluated after the lookup.
template <class Value>
Ref timedelta_minutes(Value&& value)
{
    static Name timedelta{"Timedelta"};
    static Name minutes{"minutes"};
    Ref constructor = support::attr(support::global(pd_name), timedelta);
    Ref amount = value();
    return support::call(constructor, support::kw(minutes, amount));
}

// frame[column].dt.tz_convert(self.timezone).dt.strftime("%Y-%m-%d %H:%M:%S")
Ref local_time_text(const Ref& frame, const Name& column, PyObject* self)
{
    static Name dt{"dt"};
    static Name tz_convert{"tz_convert"};
    static Name timezone{"timezone"};
    static Name strftime{"strftime"};
    static Name time_format{"%Y-%m-%d %H:%M:%S"};
    Ref convert = support::attr(support::attr(support::item(frame, column), dt), tz_convert);
    Ref converted = support::call(convert, support::attr(self, timezone));
    return support::call_method(support::attr(converted, dt), strftime, time_format);
}

// x != x.shift(1): true where a value differs from its predecessor, and at
// the first row, whose predecessor is missing.
Ref differs_from_previous(const Ref& column)
{
    static Name shift{"shift"};
    Ref previous = support::call_method(column, shift, support::integer(1));
    return support::compare(column, previous, Py_NE);
}

Ref elapsed_since(const Ref& start_time) { return support::subtract(support::clock_now(), start_time); }

Ref detect(PyObject* self, PyObject* input, const Ref& start_time)
{
    static Name sort_values{"sort_values"};
    static Name copy{"copy"};
    static Name value_column{"value"};
    static Name round_method{"round"};
    static Name diff{"diff"};
    static Name cumsum{"cumsum"};
    static Name group_marker{"group_marker"};
    static Name groupby{"groupby"};
    static Name agg{"agg"};
    static Name minimum{"min"};
    static Name maximum{"max"};
    static Name first{"first"};
    static Name minutes{"minutes"};
    static Name altitude_attribute{"altitude"};
    static Name empty{"empty"};
    static Name merge_group{"merge_group"};
    static Name reset_index{"reset_index"};
    static Name duration_str{"duration_str"};
    static Name apply{"apply"};
    static Name astype{"astype"};
    static Name columns{"columns"};
    static Name name_key{"__name__"};
    static Name two_decimals{".2f"};

    Ref df = support::call_method(support::call_method(input, sort_values, time_column), copy);

    Ref hundred = support::integer(100);
    // The per-sample temporaries live in blocks of their own: Python frees
    // them at the end of the statement, and at a million rows each is 1-8 MB
    // that would otherwise stay resident through the grouping.
    {
        Ref rounded =
            support::call_method(support::true_divide(support::item(df, value_column), hundred), round_method);
        support::set_item(df, altitude_column, support::multiply(rounded, hundred));
    }
    {
        Ref altitude_changed = differs_from_previous(support::item(df, altitude_column));
        Ref time_gap = support::call_method(support::item(df, time_column), diff);
        Ref gap_too_long = support::compare(time_gap, timedelta_minutes([] { return support::integer(5); }), Py_GT);
        time_gap = Ref();
        Ref new_segment = support::bit_or(altitude_changed, gap_too_long);
        altitude_changed = Ref();
        gap_too_long = Ref();
        support::set_item(df, group_marker, support::call_method(new_segment, cumsum));
    }

    Ref segments = support::call_method(
        support::call_method(df, groupby, group_marker), agg,
        support::kw(start_time_column, support::tuple_of(time_column, minimum)),
        support::kw(end_time_column, support::tuple_of(time_column, maximum)),
        support::kw(altitude_column, support::tuple_of(altitude_column, first)));
    support::set_item(segments, duration_column,
                      support::subtract(support::item(segments, end_time_column),
                                        support::item(segments, start_time_column)));

    Ref min_duration = timedelta_minutes([self] { return support::attr(self, minutes); });
    Ref long_enough = support::compare(support::item(segments, duration_column), min_duration, Py_GT);
    Ref high_enough =
        support::compare(support::item(segments, altitude_column), support::attr(self, altitude_attribute), Py_GT);
    Ref qualifies = support::bit_and(long_enough, high_enough);
    Ref level_flights = support::call_method(support::item(segments, qualifies), copy);

    if (support::truth(support::attr(level_flights, empty))) {
        support::log(self, support::debug, [] { return support::text("No level flights detected"); });
        Ref frame = empty_frame();
        return support::tuple_of(frame, elapsed_since(start_time));
    }

    Ref level_changed = differs_from_previous(support::item(level_flights, altitude_column));
    support::set_item(level_flights, merge_group, support::call_method(level_changed, cumsum));

    Ref merged = support::call_method(
        support::call_method(
            support::call_method(level_flights, groupby, support::list_of(merge_group, altitude_column)), agg,
            support::kw(start_time_column, support::tuple_of(start_time_column, minimum)),
            support::kw(end_time_column, support::tuple_of(end_time_column, maximum))),
        reset_index);
    support::set_item(merged, duration_column,
                      support::subtract(support::item(merged, end_time_column),
                                        support::item(merged, start_time_column)));

    // A new function object per call, as a lambda expression makes one.
    Ref durations = support::item(merged, duration_column);
    Ref to_text = support::make_function(duration_text_spec, nullptr, support::global(name_key).get());
    support::set_item(merged, duration_str, support::call_method(durations, apply, to_text));

    // astype(int) with the built-in type object itself, not a lookup of the
    // name `int`: the column must become int64 whatever the module binds.
    Ref altitudes = support::item(merged, altitude_column);
    support::set_item(merged, altitude_column,
                      support::call_method(altitudes, astype, reinterpret_cast<PyObject*>(&PyLong_Type)));

    support::set_item(merged, start_time_column, local_time_text(merged, start_time_column, self));
    support::set_item(merged, end_time_column, local_time_text(merged, end_time_column, self));

    Ref result = support::item(
        merged, support::list_of(start_time_column, end_time_column, duration_str, altitude_column));
    support::set_attr(result.get(), columns,
                      support::list_of(start_time_column, end_time_column, duration_column, altitude_column));

    Ref elapsed = elapsed_since(start_time);
    support::log(self, support::debug, [&] {
        Ref count = support::str(support::integer(support::length(result)));
        return support::join({"Detected ", count, " level flights in ", support::format(elapsed, two_decimals), "s"});
    });
    Ref frame = support::call_method(result, sort_values, start_time_column);
    return support::tuple_of(frame, elapsed);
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
    "detect_level_flights", "AltitudeAnalyzer.detect_level_flights", "Identify level flight segments", parameters,
    annotations, detect_level_flights,
};

}  // namespace vantrosk::detection
