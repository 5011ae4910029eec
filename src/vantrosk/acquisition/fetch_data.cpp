// AltitudeAnalyzer.fetch_data: one GET through the analyzer's session, the
// JSON answer made into the flight sample table, and a stage pair back.
#include "acquisition/acquisition.hpp"
#include "support/call.hpp"
#include "support/checks.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace vantrosk::acquisition {

namespace {

using support::Ref;

// Returns a pair of frame and seconds, whether the fetch works or fails in an expected way, so
// analyze_flight can unpack either outcome. Request and parsing failures are logged and become
// None in the frame's place; other exceptions go on to the caller.
Ref fetch_data(support::Arguments arguments)
{
    // Checked ahead of the try block, so a wrong type raises to the caller and is not turned into
    // a (None, seconds) pair.
    support::require_exact_type(arguments[1], &PyLong_Type, "fid");

    PyObject* self = arguments[0];
    PyObject* fid = arguments[1];

    support::log(self, support::debug, [&] {
        return support::join(
            {"Fetching data for ", support::str(support::attr(self, "table"_py)), "/", support::str(fid)});
    });
    // No separator is put between api_url and table, so api_url has to end with its own slash:
    // "base/", "t" and 7 give "base/t/?fid=7".
    Ref url = support::join({support::str(support::attr(self, "api_url"_py)),
                             support::str(support::attr(self, "table"_py)), "/?fid=", support::str(fid)});
    // Started outside the try block because the handler measures from it too.
    Ref start_time = support::clock_now();

    try {
        Ref get_method = support::attr(support::attr(self, "session"_py), "get"_py);
        Ref response = support::call(get_method, url, support::kw("timeout"_py, support::global("DEFAULT_TIMEOUT"_py)));
        // A 4xx or 5xx answer raises HTTPError here, which is a RequestException, so its body is
        // never parsed as samples.
        support::call_method(response, "raise_for_status"_py);
        Ref data_frame_class = support::attr(support::global("pd"_py), "DataFrame"_py);
        Ref df = support::call(data_frame_class, support::call_method(response, "json"_py));
        Ref to_datetime_function = support::attr(support::global("pd"_py), "to_datetime"_py);
        // An answer without a "time" column, such as an empty JSON list, raises KeyError here and
        // ends as a parsing error.
        Ref times = support::call(to_datetime_function, support::item(df, "time"_py), support::kw("utc"_py, Py_True));
        support::set_item(df, "time"_py, times);
        Ref elapsed = support::elapsed_since(start_time);
        support::log(self, support::debug, [&] {
            Ref count = support::integer(support::length(df));
            return support::join(
                {"Fetched ", support::str(count), " records in ", support::format(elapsed, ".2f"_py), "s"});
        });
        // Indexing with a list gives a frame of just these two columns. A missing "value" column
        // raises KeyError, still inside the try block.
        Ref columns = support::list_of("time"_py, "value"_py);
        return support::tuple_of(support::item(df, columns), elapsed);
    } catch (support::PythonError& caught) {
        // The except clauses are evaluated in order for every exception that
        // arrives, with it already the handled one, as the interpreter does.
        support::HandlingScope handling(caught.exception());
        // Stays null when neither group of exceptions matches, which is the signal to rethrow
        // below.
        const char* prefix = nullptr;
        Ref request_failure = support::attr(support::attr(support::global("requests"_py), "exceptions"_py),
                                            "RequestException"_py);
        // Tested first, so an exception that is both a RequestException and a ValueError is logged
        // as an API failure.
        if (support::caught_by(caught.exception(), request_failure.get())) {
            prefix = "API request failed for FID ";
        } else {
            Ref parse_failures = support::tuple_of(support::global("ValueError"_py), support::global("KeyError"_py));
            if (support::caught_by(caught.exception(), parse_failures.get())) {
                prefix = "Data parsing error for FID ";
            }
        }
        if (prefix == nullptr) {
            // Anything else, a TypeError for instance, passes through analyze_flight, which has no
            // handler.
            throw;
        }
        support::log(self, support::error, [&] {
            return support::join({prefix, support::str(fid), ": ", support::str(caught.exception())});
        });
        // The time is measured again here, because the failure may have come before elapsed was
        // set. It still counts as the "fetch" metric.
        return support::tuple_of(support::none(), support::elapsed_since(start_time));
    }
}

// The order matches the indexes used in fetch_data: 0 for self, 1 for fid.
constexpr const char* parameters[] = {"self", "fid"};
constexpr support::Annotation annotations[] = {{"fid", "int"}, {"return", "Tuple[Optional[pd.DataFrame], float]"}};

}  // namespace

const support::FunctionSpec fetch_data_spec{
    "fetch_data",
    "AltitudeAnalyzer.fetch_data",
    "Fetch data from API endpoint for a single flight",
    parameters,
    annotations,
    fetch_data,
};

}  // namespace vantrosk::acquisition
