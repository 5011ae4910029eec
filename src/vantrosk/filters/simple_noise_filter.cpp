#include "filters/filters.hpp"
#include "support/error.hpp"

namespace vantrosk::filters {

namespace {

support::Ref simple_noise_filter(support::Arguments)
{
    support::raise(PyExc_NotImplementedError, "AltitudeAnalyzer.simple_noise_filter");
}

constexpr const char* parameters[] = {"self", "df"};
constexpr support::Annotation annotations[] = {{"df", "pd.DataFrame"},
                                               {"return", "Tuple[Optional[pd.DataFrame], float]"}};

}  // namespace

const support::FunctionSpec simple_noise_filter_spec{
    "simple_noise_filter", "AltitudeAnalyzer.simple_noise_filter",
    "Simple noise detection using Z-scores and difference filtering", parameters, annotations, simple_noise_filter,
};

}  // namespace vantrosk::filters
