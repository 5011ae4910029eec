#include "quelmar/quelmar.hpp"
#include "support/error.hpp"

namespace vantrosk::quelmar {

namespace {

support::Ref analyze(support::Arguments)
{
    support::raise(PyExc_NotImplementedError, "AltitudeAnalyzer.analyze");
}

constexpr const char* parameters[] = {"self", "silent"};
constexpr support::Annotation annotations[] = {{"silent", "bool"}, {"return", "Dict[Any]"}};

}  // namespace

const support::FunctionSpec analyze_spec{
    "analyze", "AltitudeAnalyzer.analyze", "Analyze configured flight", parameters, annotations, analyze,
};

}  // namespace vantrosk::quelmar
