// LoggerRedirectFilter: renames records of urllib3's loggers to this module's
// name as they reach the root logger's handlers; never drops a record.
#include "analyzer/analyzer.hpp"
#include "support/call.hpp"
#include "support/classes.hpp"
#include "support/globals.hpp"

namespace vantrosk::analyzer {

using support::Name;
using support::Ref;

namespace {

Name module_name_key{"__name__"};

Ref filter(support::Arguments arguments)
{
    static Name name{"name"};
    static Name startswith{"startswith"};
    static Name urllib3{"urllib3"};
    PyObject* record = arguments[1];
    Ref from_urllib3 = support::call_method(support::attr(record, name), startswith, urllib3);
    if (support::truth(from_urllib3)) {
        support::set_attr(record, name, support::global(module_name_key));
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
    static Name logging{"logging"};
    static Name filter_class{"Filter"};
    Ref bases = support::tuple_of(support::attr(support::global(logging), filter_class));
    Ref module_name = support::global(module_name_key);
    Ref filter_function = support::make_function(redirect_filter_filter_spec, nullptr, module_name.get());
    return support::make_class("LoggerRedirectFilter", bases.get(), nullptr, {{"filter", filter_function.get()}});
}

}  // namespace vantrosk::analyzer
