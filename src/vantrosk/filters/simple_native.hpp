// The simple filter's native path: the jump and band tests computed by the
// kernels, for exactly the calls where they give what pandas gives.
#pragma once

#include "support/ref.hpp"

#include <optional>

namespace vantrosk::filters {

struct SimpleFilterOutcome {
    support::Ref result;   // the filtered frame
    Py_ssize_t total = 0;  // the rows that entered the band test
};

// The filter's frame and row count when the guard vouches for this call: the
// module's pd and np are pandas and numpy, pandas is a verified release whose
// methods on this path are its own, `df`
// is a plain flight sample table (native/sample_table.hpp) and both settings
// are plain instance attributes of the types pandas compares exactly (a float,
// or an int within +-2**53, for the threshold; an int of at least 1 for the
// window size). Otherwise nothing, and the filter makes the library calls.
std::optional<SimpleFilterOutcome> native_simple_filter(PyObject* self, PyObject* df);

}  // namespace vantrosk::filters
