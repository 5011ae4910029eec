// Class creation with the semantics of a `class` statement.
#pragma once

#include "support/ref.hpp"

#include <initializer_list>
#include <utility>

namespace vantrosk::support {

struct ClassMember {
    const char* name;
    PyObject* value;  // borrowed
};

// Resolves the bases (__mro_entries__), finds the most derived metaclass,
// lets its __prepare__ make the namespace, fills it with __module__,
// __qualname__, the docstring (when not nullptr) and the members in order,
// then calls the metaclass.
Ref make_class(const char* name, PyObject* bases, const char* doc, std::initializer_list<ClassMember> members);

}  // namespace vantrosk::support
