#include "support/logging.hpp"

namespace vantrosk::support {

const LogLevel debug{"debug"_py};
const LogLevel warning{"warning"_py};
const LogLevel error{"error"_py};

Ref clock_now()
{
    Ref time_module = global("time"_py);
    return call_method(time_module, "time"_py);
}

}  // namespace vantrosk::support
