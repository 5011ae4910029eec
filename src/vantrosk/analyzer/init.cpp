// AltitudeAnalyzer.__init__: argument checks, then one statement per
// attribute in the documented order; nothing is caught here.
#include "analyzer/analyzer.hpp"
#include "support/call.hpp"
#include "support/checks.hpp"
#include "support/globals.hpp"
#include "support/iteration.hpp"

#include <iterator>
#include <string_view>
#include <utility>

namespace vantrosk::analyzer {

using support::Ref;

namespace {

// Names the positions in the argument array. parameter_count must stay last: self_ is 0 and
// simple_window_size_ is 10, so it comes out as 11.
enum Parameter {
    self_,
    fid_,
    table_,
    minutes_,
    altitude_,
    timezone_,
    api_url_,
    noise_method_,
    dbscan_eps_,
    simple_jump_threshold_,
    simple_window_size_,
    parameter_count,
};

// This order is also the one that the defaults tuple in make_altitude_analyzer_class lines up
// with, counted from the end.
constexpr const char* parameters[] = {
    "self",
    "fid",
    "table",
    "minutes",
    "altitude",
    "timezone",
    "api_url",
    "noise_method",
    "dbscan_eps",
    "simple_jump_threshold",
    "simple_window_size",
};

// The enumerators index `parameters`: same length, same order.
constexpr bool parameters_match()
{
    // Ties each enumerator to its spelling. If "minutes" and "altitude" were swapped in
    // `parameters` alone, parameters[3] would be "altitude" where this table expects "minutes",
    // and the build would stop.
    constexpr std::pair<Parameter, std::string_view> names[] = {
        {self_, "self"},
        {fid_, "fid"},
        {table_, "table"},
        {minutes_, "minutes"},
        {altitude_, "altitude"},
        {timezone_, "timezone"},
        {api_url_, "api_url"},
        {noise_method_, "noise_method"},
        {dbscan_eps_, "dbscan_eps"},
        {simple_jump_threshold_, "simple_jump_threshold"},
        {simple_window_size_, "simple_window_size"},
    };
    // The lookup uses the enumerator and not the loop position, so the order of the rows in
    // `names` does not matter.
    for (const auto& [index, name] : names) {
        if (parameters[index] != name) {
            return false;
        }
    }
    // Catches an enumerator that was added without a row in `names`.
    return std::size(names) == parameter_count;
}
// The size test comes first so that a `parameters` array that is too short fails on it, before
// parameters_match would index past its end.
static_assert(std::size(parameters) == parameter_count && parameters_match(),
              "the Parameter enumerators must index `parameters` in order");

// The filters go on the handlers and not on the root logger, because a logger's own filters are
// not applied to records that propagate up from child loggers, while a handler's filters are. Only
// handlers present at this moment get one; with none attached, the loop does nothing.
void install_redirect_filters()
{
    Ref handler_list = support::attr(support::attr(support::global("logging"_py), "root"_py), "handlers"_py);
    for (Ref handler : support::iterate(handler_list)) {
        Ref method = support::attr(handler, "addFilter"_py);
        Ref filter = support::call(support::global("LoggerRedirectFilter"_py));
        support::call(method, filter);
    }
}

// Checks all arguments before touching self, so a refused argument leaves no attribute set. A
// failure later on, such as an unknown timezone name, leaves the attributes assigned up to that
// point.
Ref init(support::Arguments arguments)
{
    // Argument checks, before any statement of the body: the float
    // conversion of dbscan_eps first, then the exact types in order.
    double eps = PyFloat_AsDouble(arguments[dbscan_eps_]);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid result, so only the
    // pending Python error tells them apart.
    if (eps == -1.0 && PyErr_Occurred()) {
        support::throw_pending_error();
    }
    // Unlike dbscan_eps, these arguments are checked and not converted: dbscan_eps may be given as
    // 1, but minutes may not be given as 2.0.
    support::require_exact_type(arguments[fid_], &PyLong_Type, "fid");
    support::require_exact_type(arguments[table_], &PyUnicode_Type, "table");
    support::require_exact_type(arguments[minutes_], &PyLong_Type, "minutes");
    support::require_exact_type(arguments[altitude_], &PyLong_Type, "altitude");
    support::require_exact_type(arguments[timezone_], &PyUnicode_Type, "timezone");
    support::require_exact_type(arguments[api_url_], &PyUnicode_Type, "api_url");
    support::require_exact_type(arguments[noise_method_], &PyUnicode_Type, "noise_method");
    support::require_exact_type(arguments[simple_jump_threshold_], &PyLong_Type, "simple_jump_threshold");
    support::require_exact_type(arguments[simple_window_size_], &PyLong_Type, "simple_window_size");

    PyObject* self = arguments[self_];
    support::set_attr(self, "logger"_py,
                      support::call_method(support::global("logging"_py), "getLogger"_py, "vantrosk"_py));
    install_redirect_filters();
    support::set_attr(self, "table"_py, arguments[table_]);
    support::set_attr(self, "fid"_py, arguments[fid_]);
    support::set_attr(self, "minutes"_py, arguments[minutes_]);
    support::set_attr(self, "altitude"_py, arguments[altitude_]);
    // An empty name skips pytz and stores the plain text "UTC". Detection passes the attribute to
    // tz_convert, which takes a timezone name as well as a timezone object.
    if (support::truth(arguments[timezone_])) {
        support::set_attr(self, "timezone"_py,
                          support::call_method(support::global("pytz"_py), "timezone"_py, arguments[timezone_]));
    } else {
        support::set_attr(self, "timezone"_py, "UTC"_py.get());
    }
    support::set_attr(self, "api_url"_py, arguments[api_url_]);
    // Lower-cased because analyze_flight compares with "dbscan" exactly; "DBSCAN" would otherwise
    // select the simple filter.
    support::set_attr(self, "noise_method"_py, support::call_method(arguments[noise_method_], "lower"_py));
    // Stores the converted value, so an argument of 1 is kept as 1.0.
    support::set_attr(self, "dbscan_eps"_py, support::floating(eps));
    support::set_attr(self, "simple_jump_threshold"_py, arguments[simple_jump_threshold_]);
    support::set_attr(self, "simple_window_size"_py, arguments[simple_window_size_]);
    // One session is made per analyzer and reused by each fetch_data call, which lets requests
    // keep connections open between them. The factory is looked up as a module global, so
    // rebinding _create_session affects analyzers built afterwards.
    support::set_attr(self, "session"_py, support::call(support::global("_create_session"_py)));
    // Python raises TypeError when __init__ returns anything but None.
    return support::none();
}

constexpr support::Annotation annotations[] = {
    {"fid", "int"},
    {"table", "str"},
    {"minutes", "int"},
    {"altitude", "int"},
    {"timezone", "str"},
    {"api_url", "str"},
    {"noise_method", "str"},
    {"dbscan_eps", "float"},
    {"simple_jump_threshold", "int"},
    {"simple_window_size", "int"},
};

constexpr const char* doc =
    "\n"
    "        Initialize analyzer with configuration parameters\n"
    "\n"
    "        :param table: Data table identifier\n"
    "        :param fid: Flight ID or list of Flight IDs\n"
    "        :param minutes: Minimum duration for level flight (minutes)\n"
    "        :param altitude: Minimum altitude threshold (feet)\n"
    "        :param timezone: Timezone for output formatting\n"
    "        :param api_url: Base URL for data API\n"
    "        :param noise_method: Noise detection method ('simple' or 'dbscan')\n"
    "        :param dbscan_eps: DBSCAN epsilon parameter\n"
    "        :param simple_jump_threshold: Jump threshold for simple method\n"
    "        :param simple_window_size: Window size for simple method\n"
    "        ";

}  // namespace

const support::FunctionSpec init_spec{
    "__init__", "AltitudeAnalyzer.__init__", doc, parameters, annotations, init,
};

}  // namespace vantrosk::analyzer
