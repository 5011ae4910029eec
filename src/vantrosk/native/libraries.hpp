// Whether the libraries a native path stands in for are the ones it was
// checked against: pandas and numpy bound as the module's `pd` and `np`, a
// verified release (native/guard_facts.hpp), and methods still the
// library's own functions rather than something a caller bound in their
// place (a spy, a wrapper), which the library calls would call and a native
// path would not.
#pragma once

#include "support/names.hpp"
#include "support/ref.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

namespace vantrosk::native {

// Whether `version` is a plain "major.minor.patch" release text (no
// pre-release or local part) from `lowest` up to, not including,
// `first_unverified`.
bool verified_release(PyObject* version, const std::array<int, 3>& lowest, const std::array<int, 3>& first_unverified);

// Whether the module's `pd` and `np` are the pandas and numpy modules
// themselves and the installed pandas is a verified release.
bool pandas_is_verified();

// Whether the installed scikit-learn is a verified release.
bool scikit_learn_is_verified();

// Whether `function` is a plain function defined in `package` or a module
// below it ("pandas" for "pandas.core.frame"), and, when `qualname` is
// given, of that qualified name.
bool library_function(PyObject* function, std::string_view package, std::string_view qualname = {});

// Whether cls.<name> is a library function of `package` (as
// library_function). False when `cls` is empty or has no such attribute.
bool library_method(const support::Ref& cls, const support::Name& name, std::string_view package,
                    std::string_view qualname = {});

// Whether each of `names` is a library method of `package` on `cls`.
bool library_methods(const support::Ref& cls, std::initializer_list<const support::Name*> names,
                     std::string_view package);

}  // namespace vantrosk::native
