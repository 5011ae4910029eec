/*
 * Makes one function spec available to other units without defining it.
 */
#pragma once

#include "support/function.hpp"

namespace vantrosk::detection {

extern const support::FunctionSpec detect_level_flights_spec;  // AltitudeAnalyzer.detect_level_flights

}  // namespace vantrosk::detection
