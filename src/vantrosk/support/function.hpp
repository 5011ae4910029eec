// The module's function type: a C++ body behind the face of a Python
// function (name, qualified name, docstring, string annotations, defaults,
// a __code__ describing the parameters, method binding and the interpreter's
// own argument-binding errors).
#pragma once

#include "support/ref.hpp"

#include <span>

namespace vantrosk::support {

// The bound arguments, one per parameter in parameter order (defaults filled
// in), borrowed for the duration of the call.
using Arguments = std::span<PyObject* const>;
using Body = Ref (*)(Arguments arguments);

struct Annotation {
    const char* name;
    const char* text;
};

// Everything fixed about a callable; all parameters are positional-or-keyword.
struct FunctionSpec {
    const char* name;
    const char* qualname;
    const char* doc;  // nullptr: no docstring
    std::span<const char* const> parameters;
    std::span<const Annotation> annotations;  // in order; "return" last
    Body body;
};

// Creates the type; called once by the module's execute step.
void ready_function_type();

// A new function object. `defaults` is a tuple for the trailing parameters,
// or nullptr for none; `module_name` becomes __module__.
Ref make_function(const FunctionSpec& spec, PyObject* defaults, PyObject* module_name);

}  // namespace vantrosk::support
