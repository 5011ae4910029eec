// LoggerRedirectFilter: renames records of urllib3's loggers to this module's
// name as they reach the root logger's handlers; never drops a record.
#include "analyzer/analyzer.hpp"
#include "support/call.hpp"
#include "support/classes.hpp"
#include "support/globals.hpp"

namespace vantrosk::analyzer {

using support::Ref;

namespace {

Ref filter(support::Arguments arguments)
{
    PyObject* record = arguments[1];
    Ref from_urllib3 = support::call_method(support::attr(record, "name"_py), "startswith"_py, "urllib3"_py);
    if (support::truth(from_urllib3)) {
        support::set_attr(record, "name"_py, support::global("__name__"_py));
    }
    return support::boolean(true);
}

constexpr const char* parameters[] = {"self", "record"};

}  // namespace

const support::FunctionSpec redirect_filter_filter_spec{
    "filter", "LoggerRedirectFilter.filter", nullptr, parameters, {}, filter,
};

Ref make_logger_redirect_filter_class()
{
    Ref bases = support::tuple_of(support::attr(support::global("logging"_py), "Filter"_py));
    Ref module_name = support::global("__name__"_py);
    Ref filter_function = support::make_function(redirect_filter_filter_spec, nullptr, module_name.get());
    return support::make_class("LoggerRedirectFilter", bases.get(), nullptr, {{"filter", filter_function.get()}});
}

}  // namespace vantrosk::analyzer
