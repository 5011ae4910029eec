/*
 * Declares the two noise filters' specs, so other sources can refer to them without their
 * implementations.
 */
#pragma once

#include "support/function.hpp"

namespace vantrosk::filters {

extern const support::FunctionSpec simple_noise_filter_spec;  // AltitudeAnalyzer.simple_noise_filter
extern const support::FunctionSpec dbscan_noise_filter_spec;  // AltitudeAnalyzer.dbscan_noise_filter

}  // namespace vantrosk::filters
