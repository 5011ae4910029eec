// Logging through an object's `logger` attribute.
#pragma once

#include "support/call.hpp"

namespace vantrosk::support {

struct LogLevel {
    const Name& method;
};
extern const LogLevel debug;
extern const LogLevel warning;
extern const LogLevel error;

// self.logger.<level>(message()): the logger and its method are looked up
// before the message is composed, as Python evaluates the call.
template <class Compose>
void log(PyObject* self, const LogLevel& level, Compose&& message)
{
    Ref logger = attr(self, "logger"_py);
    Ref method = attr(logger, level.method);
    Ref text = message();
    call(method, text);
}

}  // namespace vantrosk::support
