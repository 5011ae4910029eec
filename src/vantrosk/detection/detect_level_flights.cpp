#include "detection/detection.hpp"
#include "support/error.hpp"

namespace vantrosk::detection {

namespace {

support::Ref detect_level_flights(support::Arguments)
{
    support::raise(PyExc_NotImplementedError, "AltitudeAnalyzer.detect_level_flights");
}

constexpr const char* parameters[] = {"self", "df"};
constexpr support::Annotation annotations[] = {{"df", "pd.DataFrame"}, {"return", "Tuple[pd.DataFrame, float]"}};

}  // namespace

const support::FunctionSpec detect_level_flights_spec{
    "detect_level_flights", "AltitudeAnalyzer.detect_level_flights", "Identify level flight segments", parameters,
    annotations, detect_level_flights,
};

}  // namespace vantrosk::detection
