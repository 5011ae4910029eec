// AltitudeAnalyzer.simple_noise_filter: a jump test between consecutive
// samples of a time-sorted copy, then a band test against centred rolling
// quartiles; failures of the data work are logged and reported as None.
#include "filters/filters.hpp"
#include "filters/simple_native.hpp"
#include "support/call.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"
#include "support/logging.hpp"
#include "support/stage.hpp"
#include "support/text.hpp"

#include <optional>

namespace vantrosk::filters {

namespace {

using support::attr;
using support::call;
using support::call_method;
using support::item;
using support::kw;
using support::Ref;

// The end of the protected part: the elapsed time, the count line and the pair.
Ref filtered_pair(PyObject* self, const Ref& result, Py_ssize_t total, const Ref& start_time)
{
    Ref elapsed = support::elapsed_since(start_time);
    support::log(self, support::debug, [&] {
        Ref kept = support::str(support::integer(support::length(result)));
        Ref total_text = support::str(support::integer(total));
        return support::join(
            {"Filtered ", kept, "/", total_text, " records in ", support::format(elapsed, ".2f"_py), "s"});
    });
    return support::tuple_of(result, elapsed);
}

// The protected part: everything from the copy to the returned pair.
Ref filter_rows(PyObject* self, PyObject* input, const Ref& start_time)
{
    // Checked at each call: anything the kernels cannot vouch for goes
    // through pandas.
    if (std::optional<SimpleFilterOutcome> native = native_simple_filter(self, input)) {
        return filtered_pair(self, native->result, native->total, start_time);
    }

    Ref df = call_method(call_method(input, "copy"_py), "sort_values"_py, "time"_py);
    support::set_item(df, "value_diff"_py, call_method(call_method(item(df, "value"_py), "diff"_py), "abs"_py));

    // Operands are read in Python's left-to-right order; C++ leaves the
    // order of function arguments open, hence one statement per read.
    // In a block of its own, so that the column read here, and with it the
    // unfiltered frame's data, is released with the masks once df is rebound,
    // as Python frees them at the end of the statement.
    {
        Ref jumps = item(df, "value_diff"_py);
        Ref below = support::compare(jumps, attr(self, "simple_jump_threshold"_py), Py_LT);
        jumps = Ref();
        Ref missing = call_method(item(df, "value_diff"_py), "isna"_py);
        df = item(df, support::bit_or(below, missing));
    }

    // min(self.simple_window_size, half): the builtin keeps its first
    // argument unless the second compares strictly less.
    Ref window_size = attr(self, "simple_window_size"_py);
    Py_ssize_t half = support::length(df) / 2;
    if (half == 0) {
        half = 1;
    }
    Ref window = call(support::builtin("min"_py), window_size, support::integer(half));

    Ref one = support::integer(1);
    auto rolling_value = [&] {
        return call_method(item(df, "value"_py), "rolling"_py, kw("window"_py, window), kw("min_periods"_py, one),
                           kw("center"_py, Py_True));
    };
    support::set_item(df, "median"_py, call_method(rolling_value(), "median"_py));
    support::set_item(df, "q1"_py, call_method(rolling_value(), "quantile"_py, support::floating(0.25)));
    support::set_item(df, "q3"_py, call_method(rolling_value(), "quantile"_py, support::floating(0.75)));
    Ref third = item(df, "q3"_py);
    support::set_item(df, "iqr"_py, support::subtract(third, item(df, "q1"_py)));

    Ref factor = support::floating(1.5);
    Ref first = item(df, "q1"_py);
    Ref lower_bound = support::subtract(first, support::multiply(factor, item(df, "iqr"_py)));
    third = item(df, "q3"_py);
    Ref upper_bound = support::add(third, support::multiply(factor, item(df, "iqr"_py)));
    Ref filtered = [&] {
        Ref above_lower = support::compare(item(df, "value"_py), lower_bound, Py_GE);
        Ref below_upper = support::compare(item(df, "value"_py), upper_bound, Py_LE);
        return item(df, support::bit_and(above_lower, below_upper));
    }();

    Ref working_columns = support::list_of("value_diff"_py, "median"_py, "q1"_py, "q3"_py, "iqr"_py);
    Ref result = call_method(filtered, "drop"_py, kw("columns"_py, working_columns));

    return filtered_pair(self, result, support::length(df), start_time);
}

Ref simple_noise_filter(support::Arguments arguments)
{
    PyObject* self = arguments[0];
    PyObject* df = arguments[1];

    if (support::truth(attr(df, "empty"_py))) {
        support::log(self, support::warning, [] { return support::text("Empty DataFrame received for filtering"); });
        return support::tuple_of(df, support::floating(0.0));
    }
    support::log(self, support::debug, [] { return support::text("Applying simple noise filters"); });
    Ref start_time = support::clock_now();

    return support::run_protected_stage(
        self, "Simple filtering failed: ", start_time, [&] { return filter_rows(self, df, start_time); },
        [] { return support::none(); });
}

constexpr const char* parameters[] = {"self", "df"};
constexpr support::Annotation annotations[] = {{"df", "pd.DataFrame"},
                                               {"return", "Tuple[Optional[pd.DataFrame], float]"}};

}  // namespace

const support::FunctionSpec simple_noise_filter_spec{
    "simple_noise_filter",
    "AltitudeAnalyzer.simple_noise_filter",
    "Simple noise detection using Z-scores and difference filtering",
    parameters,
    annotations,
    simple_noise_filter,
};

}  // namespace vantrosk::filters
