// Lookups without side effects, for the checks a native path makes before
// it stands in for library calls: already imported modules and their
// attributes (never importing), module globals by identity, the text of a
// str, and instance attributes that are plain entries of __dict__.
#pragma once

#include "support/names.hpp"
#include "support/ref.hpp"

#include <optional>
#include <string_view>

namespace vantrosk::support {

// An attribute of an already imported module, or nothing (never imports).
Ref imported_attribute(const char* module_name, const Name& attribute);
// An already imported module, or nothing (never imports).
Ref imported_module(const char* module_name);

// Whether the module global `name` is bound to `expected` itself (false when
// `expected` is empty or the global is unbound).
bool global_is(const Name& name, const Ref& expected);

// The UTF-8 text of a str, or nothing for anything else.
std::optional<std::string_view> text_of(PyObject* object);
bool text_equals(PyObject* object, std::string_view expected);

// self.<name>, when reading it is a plain lookup in the instance's __dict__:
// the generic attribute lookup, and nothing of that name on the class or its
// bases (no property or other descriptor, no class default). Reading such an
// attribute has no side effect, so one read may stand for several. Nothing
// otherwise, or when the instance has no such attribute.
Ref plain_instance_attribute(PyObject* self, const Name& name);

}  // namespace vantrosk::support
