// The module's globals, read by name at each use so that rebinding one after
// import (a fake clock in `time`, another DEFAULT_TIMEOUT) affects later calls.
#pragma once

#include "support/names.hpp"
#include "support/ref.hpp"

namespace vantrosk::support {

// Remembers the module dict that global() reads and bind() writes, and the
// builtins namespace that global() falls back to.
void use_module_namespace(PyObject* module_dict, PyObject* builtins_dict);
PyObject* module_namespace() noexcept;

// A module global by name, else a builtin, else NameError as Python words it.
Ref global(const Name& name);
// A builtin by name (bypassing module globals), as the interpreter's
// IMPORT_NAME finds __import__.
Ref builtin(const Name& name);
void bind(const Name& name, PyObject* value);
inline void bind(const Name& name, const Ref& value) { bind(name, value.get()); }

}  // namespace vantrosk::support
