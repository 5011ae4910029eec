/*
 * Creates the interned str that Name::get() caches; a failure throws, leaving nothing cached.
 */
#include "support/names.hpp"

namespace vantrosk::support {

PyObject* Name::intern() const
{
    PyObject* interned = PyUnicode_InternFromString(text_);
    if (interned == nullptr) {
        throw_pending_error();
    }
    return interned;
}

}  // namespace vantrosk::support
