#include "analyzer/analyzer.hpp"
#include "support/checks.hpp"
#include "support/error.hpp"

namespace vantrosk::analyzer {

namespace {

support::Ref analyze_flight(support::Arguments arguments)
{
    support::require_exact_type(arguments[1], &PyLong_Type, "fid");
    support::raise(PyExc_NotImplementedError, "AltitudeAnalyzer.analyze_flight");
}

constexpr const char* parameters[] = {"self", "fid"};
constexpr support::Annotation annotations[] = {{"fid", "int"}, {"return", "Dict[Any]"}};

}  // namespace

const support::FunctionSpec analyze_flight_spec{
    "analyze_flight", "AltitudeAnalyzer.analyze_flight", "Analyze a single flight", parameters, annotations,
    analyze_flight,
};

}  // namespace vantrosk::analyzer
