#pragma once

#include "support/function.hpp"

namespace vantrosk::quelmar {

extern const support::FunctionSpec cli_spec;  // cli()

}  // namespace vantrosk::quelmar
