// AltitudeAnalyzer.__init__: argument checks, then one statement per
// attribute in the documented order; nothing is caught here.
#include "analyzer/analyzer.hpp"
#include "support/call.hpp"
#include "support/checks.hpp"
#include "support/globals.hpp"

namespace vantrosk::analyzer {

using support::Name;
using support::Ref;

namespace {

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
};

void install_redirect_filters()
{
    static Name logging{"logging"};
    static Name root{"root"};
    static Name handlers{"handlers"};
    static Name add_filter{"addFilter"};
    static Name redirect_filter{"LoggerRedirectFilter"};

    Ref handler_list = support::attr(support::attr(support::global(logging), root), handlers);
    Ref iterator = Ref::steal(PyObject_GetIter(handler_list.get()));
    while (Ref handler = Ref::steal_optional(PyIter_Next(iterator.get()))) {
        Ref method = support::attr(handler, add_filter);
        Ref filter = support::call(support::global(redirect_filter));
        support::call(method, filter);
    }
    if (PyErr_Occurred()) {
        support::throw_pending_error();
    }
}

Ref init(support::Arguments arguments)
{
    // Argument checks, before any statement of the body: the float
    // conversion of dbscan_eps first, then the exact types in order.
    double eps = PyFloat_AsDouble(arguments[dbscan_eps_]);
    if (eps == -1.0 && PyErr_Occurred()) {
        support::throw_pending_error();
    }
    support::require_exact_type(arguments[fid_], &PyLong_Type, "fid");
    support::require_exact_type(arguments[table_], &PyUnicode_Type, "table");
    support::require_exact_type(arguments[minutes_], &PyLong_Type, "minutes");
    support::require_exact_type(arguments[altitude_], &PyLong_Type, "altitude");
    support::require_exact_type(arguments[timezone_], &PyUnicode_Type, "timezone");
    support::require_exact_type(arguments[api_url_], &PyUnicode_Type, "api_url");
    support::require_exact_type(arguments[noise_method_], &PyUnicode_Type, "noise_method");
    support::require_exact_type(arguments[simple_jump_threshold_], &PyLong_Type, "simple_jump_threshold");
    support::require_exact_type(arguments[simple_window_size_], &PyLong_Type, "simple_window_size");

    static Name logging{"logging"};
    static Name get_logger{"getLogger"};
    static Name vantrosk{"vantrosk"};
    static Name logger{"logger"};
    static Name table{"table"};
    static Name fid{"fid"};
    static Name minutes{"minutes"};
    static Name altitude{"altitude"};
    static Name timezone{"timezone"};
    static Name pytz{"pytz"};
    static Name utc{"UTC"};
    static Name api_url{"api_url"};
    static Name noise_method{"noise_method"};
    static Name lower{"lower"};
    static Name dbscan_eps{"dbscan_eps"};
    static Name simple_jump_threshold{"simple_jump_threshold"};
    static Name simple_window_size{"simple_window_size"};
    static Name session{"session"};
    static Name create_session{"_create_session"};

    PyObject* self = arguments[self_];
    support::set_attr(self, logger, support::call_method(support::global(logging), get_logger, vantrosk));
    install_redirect_filters();
    support::set_attr(self, table, arguments[table_]);
    support::set_attr(self, fid, arguments[fid_]);
    support::set_attr(self, minutes, arguments[minutes_]);
    support::set_attr(self, altitude, arguments[altitude_]);
    if (support::truth(arguments[timezone_])) {
        support::set_attr(self, timezone, support::call_method(support::global(pytz), timezone, arguments[timezone_]));
    } else {
        support::set_attr(self, timezone, utc.get());
    }
    support::set_attr(self, api_url, arguments[api_url_]);
    support::set_attr(self, noise_method, support::call_method(arguments[noise_method_], lower));
    support::set_attr(self, dbscan_eps, support::floating(eps));
    support::set_attr(self, simple_jump_threshold, arguments[simple_jump_threshold_]);
    support::set_attr(self, simple_window_size, arguments[simple_window_size_]);
    support::set_attr(self, session, support::call(support::global(create_session)));
    return support::none();
}

constexpr const char* parameters[] = {
    "self",     "fid",          "table",      "minutes",
    "altitude", "timezone",     "api_url",    "noise_method",
    "dbscan_eps", "simple_jump_threshold", "simple_window_size",
};

constexpr support::Annotation annotations[] = {
    {"fid", "int"},         {"table", "str"},        {"minutes", "int"},
    {"altitude", "int"},    {"timezone", "str"},     {"api_url", "str"},
    {"noise_method", "str"}, {"dbscan_eps", "float"}, {"simple_jump_threshold", "int"},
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
