// The checks a native path makes before it stands in for library calls:
// that a module global is still the library's own object, that a library is
// a release the native path was verified against, and that a setting is read
// without side effects.
#pragma once

#include "support/names.hpp"
#include "support/ref.hpp"

#include <array>
#include <initializer_list>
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

// Whether `version` is a plain "major.minor.patch" release text (no
// pre-release or local part) from `lowest` up to, not including,
// `first_unverified`.
bool verified_release(PyObject* version, const std::array<int, 3>& lowest, const std::array<int, 3>& first_unverified);

// Whether each of `names`, looked up on the class `cls`, is still a plain
// function defined in a module of `package` ("pandas" for "pandas.core..."):
// not something a caller bound there in its place, which the library calls
// would call and a native path would not. False when `cls` is empty.
bool package_functions(const Ref& cls, std::initializer_list<const Name*> names, std::string_view package);

// self.<name>, when reading it is a plain lookup in the instance's __dict__:
// the generic attribute lookup, and nothing of that name on the class or its
// bases (no property or other descriptor, no class default). Reading such an
// attribute has no side effect, so one read may stand for several. Nothing
// otherwise, or when the instance has no such attribute.
Ref plain_instance_attribute(PyObject* self, const Name& name);

}  // namespace vantrosk::support
