#include "acquisition/acquisition.hpp"
#include "support/checks.hpp"
#include "support/error.hpp"

namespace vantrosk::acquisition {

namespace {

support::Ref fetch_data(support::Arguments arguments)
{
    support::require_exact_type(arguments[1], &PyLong_Type, "fid");
    support::raise(PyExc_NotImplementedError, "AltitudeAnalyzer.fetch_data");
}

constexpr const char* parameters[] = {"self", "fid"};
constexpr support::Annotation annotations[] = {{"fid", "int"}, {"return", "Tuple[Optional[pd.DataFrame], float]"}};

}  // namespace

const support::FunctionSpec fetch_data_spec{
    "fetch_data", "AltitudeAnalyzer.fetch_data", "Fetch data from API endpoint for a single flight", parameters,
    annotations, fetch_data,
};

}  // namespace vantrosk::acquisition
