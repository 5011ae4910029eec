// The module's clock.
#pragma once

#include "support/ref.hpp"

namespace vantrosk::support {

// time.time(), with `time` read from the module's globals at each call, so
// that a clock bound there in place of the module is the one read.
Ref clock_now();

}  // namespace vantrosk::support
