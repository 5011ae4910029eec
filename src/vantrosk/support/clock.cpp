/*
 * Reads the time through Python calls and keeps it a Python object, so subtraction follows
 * Python's rules.
 */
#include "support/clock.hpp"

#include "support/call.hpp"
#include "support/globals.hpp"

namespace vantrosk::support {

Ref clock_now()
{
    Ref time_module = global("time"_py);
    return call_method(time_module, "time"_py);
}

Ref elapsed_since(const Ref& start_time) { return subtract(clock_now(), start_time); }

}  // namespace vantrosk::support
