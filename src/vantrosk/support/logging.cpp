/*
 * Ties each log level to the logger method name that log() looks up.
 */
#include "support/logging.hpp"

namespace vantrosk::support {

const LogLevel debug{"debug"_py};
const LogLevel warning{"warning"_py};
const LogLevel error{"error"_py};

}  // namespace vantrosk::support
