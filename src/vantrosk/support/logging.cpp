#include "support/logging.hpp"

namespace vantrosk::support {

namespace {
Name debug_name{"debug"};
Name warning_name{"warning"};
Name error_name{"error"};
}  // namespace

const LogLevel debug{debug_name};
const LogLevel warning{warning_name};
const LogLevel error{error_name};

Ref clock_now()
{
    static Name time_name{"time"};
    Ref time_module = global(time_name);
    return call_method(time_module, time_name);
}

}  // namespace vantrosk::support
