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

using support::Name;
using support::Ref;

namespace {

Name fid_key{"fid"};
Name result_key{"result"};
Name metrics_key{"metrics"};
Name error_key{"error"};
Name empty_spec{""};

// `df is None or df.empty`: `empty` is read only for a frame that is there.
bool no_usable_data(const Ref& frame)
{
    static Name empty{"empty"};
    return frame.get() == Py_None || support::truth(support::attr(frame, empty));
}

// {"fid": fid, "result": result, "metrics": metrics, "error": error}
Ref record(PyObject* fid, const Ref& result, const Ref& metrics, PyObject* error)
{
    Ref built = Ref::steal(PyDict_New());
    support::set_item(built.get(), fid_key.get(), fid);
    support::set_item(built.get(), result_key.get(), result.get());
    support::set_item(built.get(), metrics_key.get(), metrics.get());
    support::set_item(built.get(), error_key.get(), error);
    return built;
}

Ref analyze_flight(support::Arguments arguments)
{
    support::require_exact_type(arguments[1], &PyLong_Type, "fid");

    static Name fetch_data{"fetch_data"};
    static Name noise_method{"noise_method"};
    static Name dbscan{"dbscan"};
    static Name dbscan_noise_filter{"dbscan_noise_filter"};
    static Name simple_noise_filter{"simple_noise_filter"};
    static Name detect_level_flights{"detect_level_flights"};
    static Name fetch{"fetch"};
    static Name filter{"filter"};
    static Name detect{"detect"};
    static Name total{"total"};
    static Name values{"values"};
    static Name sum{"sum"};
    static Name to_dict{"to_dict"};
    static Name data_fetch_failed{"DATA_FETCH_FAILED"};
    static Name filtering_failed{"FILTERING_FAILED"};
    static Name two_decimals{".2f"};

    PyObject* self = arguments[0];
    PyObject* fid = arguments[1];
    // The f-string's {fid}: format(fid, "").
    auto fid_text = [fid] { return support::format(fid, empty_spec); };

    support::log(self, support::debug, [&] { return support::join({"Starting analysis for flight ", fid_text()}); });
    Ref metrics = Ref::steal(PyDict_New());
    Ref result = Ref::steal(PyDict_New());

    auto [df, fetch_time] = support::unpack_pair(support::call_method(self, fetch_data, fid));
    support::set_item(metrics, fetch, fetch_time);
    if (no_usable_data(df)) {
        support::log(self, support::error, [&] { return support::join({"No data available for flight ", fid_text()}); });
        return record(fid, result, metrics, data_fetch_failed.get());
    }

    Ref method = support::attr(self, noise_method);
    bool use_dbscan = support::truth(support::compare(method.get(), dbscan.get(), Py_EQ));
    auto [filtered_df, filter_time] =
        support::unpack_pair(support::call_method(self, use_dbscan ? dbscan_noise_filter : simple_noise_filter, df));
    support::set_item(metrics, filter, filter_time);
    if (no_usable_data(filtered_df)) {
        support::log(self, support::error, [&] {
            return support::join({"Filtering produced no usable data for flight ", fid_text()});
        });
        return record(fid, result, metrics, filtering_failed.get());
    }

    auto [result_df, detect_time] = support::unpack_pair(support::call_method(self, detect_level_flights, filtered_df));
    support::set_item(metrics, detect, detect_time);
    Ref stage_times = support::call_method(metrics, values);
    support::set_item(metrics, total, support::call(support::global(sum), stage_times));
    result = support::call_method(result_df, to_dict);

    support::log(self, support::debug, [&] {
        Ref total_time = support::item(metrics, total);
        return support::join({"Analysis for flight ", fid_text(), " completed in ",
                              support::format(total_time, two_decimals), "s"});
    });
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
