// Two-target unpacking, `a, b = value`, with the interpreter's own errors.
#pragma once

#include "support/ref.hpp"

#include <utility>

namespace vantrosk::support {

// Any iterable of exactly two items; ValueError for another length and
// TypeError for a non-iterable, worded as CPython's UNPACK_SEQUENCE words them.
std::pair<Ref, Ref> unpack_pair(PyObject* value);
inline std::pair<Ref, Ref> unpack_pair(const Ref& value) { return unpack_pair(value.get()); }

}  // namespace vantrosk::support
