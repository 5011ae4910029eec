/*
 * Declares the specs for opening the HTTP session and fetching one flight's samples.
 */
#pragma once

#include "support/function.hpp"

namespace vantrosk::acquisition {

extern const support::FunctionSpec create_session_spec;  // _create_session()
extern const support::FunctionSpec fetch_data_spec;      // AltitudeAnalyzer.fetch_data

}  // namespace vantrosk::acquisition
