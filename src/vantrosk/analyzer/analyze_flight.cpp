// AltitudeAnalyzer.analyze_flight: fetch, the configured noise filter and
// detection chained through attribute lookup on self (so subclasses and
// instance attributes can replace a stage); no handler of its own.
#include "analyzer/analyzer.hpp"
#include "support/call.hpp"
#include "support/checks.hpp"
#include "support/globals.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/unpack.hpp"

namespace vantrosk::analyzer {

using support::Ref;

namespace {

// `df is None or df.empty`: `empty` is read only for a frame that is there.
bool no_usable_data(const Ref& frame)
{
    // None stands for a fetch that failed and was logged; reading "empty" from it would raise
    // AttributeError.
    return frame.get() == Py_None || support::truth(support::attr(frame, "empty"_py));
}

// {"fid": fid, "result": result, "metrics": metrics, "error": error}
Ref record(PyObject* fid, const Ref& result, const Ref& metrics, PyObject* error)
{
    // The three returns of analyze_flight all build their record here, so the same four keys are
    // present after success and failure, and print_report can read "error" and "result" directly.
    Ref built = support::dict();
    support::set_item(built, "fid"_py, fid);
    support::set_item(built, "result"_py, result);
    support::set_item(built, "metrics"_py, metrics);
    support::set_item(built, "error"_py, error);
    return built;
}

// Each stage returns a pair of frame and seconds. The frame feeds the next stage and the seconds
// go into metrics. A stage without usable data ends the run early with a status in "error"; a
// replacement stage must return the same kind of pair.
Ref analyze_flight(support::Arguments arguments)
{
    support::require_exact_type(arguments[1], &PyLong_Type, "fid");

    PyObject* self = arguments[0];
    PyObject* fid = arguments[1];
    // The f-string's {fid}: format(fid, "").
    auto fid_text = [fid] { return support::format(fid, ""_py); };

    support::log(self, support::debug, [&] { return support::join({"Starting analysis for flight ", fid_text()}); });
    Ref metrics = support::dict();
    // Stays empty in both failure records and is replaced only after detection.
    Ref result = support::dict();

    auto [df, fetch_time] = support::unpack_pair(support::call_method(self, "fetch_data"_py, fid));
    // Stored before the data check, so a DATA_FETCH_FAILED record still tells how long the fetch
    // took. Its metrics hold "fetch" alone.
    support::set_item(metrics, "fetch"_py, fetch_time);
    if (no_usable_data(df)) {
        support::log(self, support::error,
                     [&] { return support::join({"No data available for flight ", fid_text()}); });
        return record(fid, result, metrics, "DATA_FETCH_FAILED"_py.get());
    }

    Ref method = support::attr(self, "noise_method"_py);
    // The match is exact and relies on init having lower-cased the name. Any other value, a
    // misspelt one included, selects the simple filter.
    bool use_dbscan = support::truth(support::compare(method.get(), "dbscan"_py.get(), Py_EQ));
    auto [filtered_df, filter_time] = support::unpack_pair(
        support::call_method(self, use_dbscan ? "dbscan_noise_filter"_py : "simple_noise_filter"_py, df));
    support::set_item(metrics, "filter"_py, filter_time);
    // Stops here when the filter removed every sample, so detection is not called with an empty
    // frame.
    if (no_usable_data(filtered_df)) {
        support::log(self, support::error,
                     [&] { return support::join({"Filtering produced no usable data for flight ", fid_text()}); });
        return record(fid, result, metrics, "FILTERING_FAILED"_py.get());
    }

    // The detection result gets no such check, because finding no level flights is a valid outcome
    // and not an error.
    auto [result_df,
          detect_time] = support::unpack_pair(support::call_method(self, "detect_level_flights"_py, filtered_df));
    support::set_item(metrics, "detect"_py, detect_time);
    // The sum has to be taken before "total" is stored, or it would count itself: 1.20 for fetch,
    // 0.30 for filter and 0.50 for detect give 2.00.
    Ref stage_times = support::call_method(metrics, "values"_py);
    support::set_item(metrics, "total"_py, support::call(support::global("sum"_py), stage_times));
    // By default to_dict maps each column to a dict of row label to value. A frame without columns
    // becomes {}, which is false, and print_report takes that as no level flights.
    result = support::call_method(result_df, "to_dict"_py);

    support::log(self, support::debug, [&] {
        Ref total_time = support::item(metrics, "total"_py);
        return support::join(
            {"Analysis for flight ", fid_text(), " completed in ", support::format(total_time, ".2f"_py), "s"});
    });
    // None in "error" marks success; the two failure returns put a text there.
    return record(fid, result, metrics, Py_None);
}

constexpr const char* parameters[] = {"self", "fid"};
constexpr support::Annotation annotations[] = {{"fid", "int"}, {"return", "Dict[Any]"}};

}  // namespace

const support::FunctionSpec analyze_flight_spec{
    "analyze_flight", "AltitudeAnalyzer.analyze_flight", "Analyze a single flight", parameters, annotations,
    analyze_flight,
};

}  // namespace vantrosk::analyzer
