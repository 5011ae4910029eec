// The analyzer's settings as a native path reads them: once, and only when
// that one read is exactly what the library calls would see, i.e. a plain
// entry of the instance's __dict__ (support::plain_instance_attribute) of
// exactly int or float. Nothing otherwise: the library calls read it then.
#pragma once

#include "support/names.hpp"

#include <optional>

namespace vantrosk::native {

// What becomes of an int above `highest` (one below `lowest` is always nothing).
enum class Above {
    library_path,  // nothing: the library calls take it
    highest        // `highest`, for a setting that only loses comparisons beyond it
};

// self.<name> when it is exactly an int from `lowest` to `highest`.
std::optional<long long> exact_int_setting(PyObject* self, const support::Name& name, long long lowest,
                                           long long highest, Above above = Above::library_path);

// self.<name> as the float64 the library's arithmetic uses: exactly a float,
// or exactly an int within +-`int_bound` (native/guard_facts.hpp's
// largest_exact_integer keeps the conversion exact).
std::optional<double> exact_number_setting(PyObject* self, const support::Name& name, long long int_bound);

}  // namespace vantrosk::native
