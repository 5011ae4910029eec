#pragma once

#include "support/ref.hpp"

namespace vantrosk::quelmar {

// The module body: imports, warning filters, constants, the module's
// functions and classes, and the __main__ check, in that order.
void run_module_body(PyObject* module);

}  // namespace vantrosk::quelmar
