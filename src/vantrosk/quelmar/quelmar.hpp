#pragma once

#include "support/function.hpp"

namespace vantrosk::quelmar {

extern const support::FunctionSpec cli_spec;      // cli()
extern const support::FunctionSpec analyze_spec;  // AltitudeAnalyzer.analyze

}  // namespace vantrosk::quelmar
