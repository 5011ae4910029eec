#include "filters/filters.hpp"
#include "support/error.hpp"

namespace vantrosk::filters {

namespace {

support::Ref dbscan_noise_filter(support::Arguments)
{
    support::raise(PyExc_NotImplementedError, "AltitudeAnalyzer.dbscan_noise_filter");
}

constexpr const char* parameters[] = {"self", "df"};
constexpr support::Annotation annotations[] = {{"df", "pd.DataFrame"},
                                               {"return", "Tuple[Optional[pd.DataFrame], float]"}};

}  // namespace

const support::FunctionSpec dbscan_noise_filter_spec{
    "dbscan_noise_filter", "AltitudeAnalyzer.dbscan_noise_filter",
    "DBSCAN-based noise detection with parameter optimization", parameters, annotations, dbscan_noise_filter,
};

}  // namespace vantrosk::filters
