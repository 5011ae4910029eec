// The module's clock.
#pragma once

#include "support/ref.hpp"

namespace vantrosk::support {

// time.time(), with `time` read from the module's globals at each call, so
// that a clock bound there in place of the module is the one read.
Ref clock_now();

// time.time() - start_time: a stage's elapsed seconds, read from the same
// clock as its start.
Ref elapsed_since(const Ref& start_time);

}  // namespace vantrosk::support
