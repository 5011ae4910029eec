#pragma once

#include "support/function.hpp"

namespace vantrosk::analyzer {

extern const support::FunctionSpec init_spec;                    // AltitudeAnalyzer.__init__
extern const support::FunctionSpec analyze_flight_spec;          // AltitudeAnalyzer.analyze_flight
extern const support::FunctionSpec analyze_spec;                 // AltitudeAnalyzer.analyze
extern const support::FunctionSpec redirect_filter_filter_spec;  // LoggerRedirectFilter.filter

// The two classes, created as the module body's class statements would.
support::Ref make_logger_redirect_filter_class();
support::Ref make_altitude_analyzer_class();

}  // namespace vantrosk::analyzer
