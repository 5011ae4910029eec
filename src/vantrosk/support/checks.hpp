// Exact-type argument checks made before a method's body runs.
#pragma once

#include "support/ref.hpp"

namespace vantrosk::support {

// Raises TypeError "Argument '{name}' has incorrect type (expected {expected},
// got {actual})" unless type(argument) is exactly `expected`; for a subclass
// (bool for int) the exception carries a note explaining the strictness.
void require_exact_type(PyObject* argument, PyTypeObject* expected, const char* parameter);

}  // namespace vantrosk::support
