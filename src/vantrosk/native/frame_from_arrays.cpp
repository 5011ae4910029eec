/*
 * Looks up pandas' internal frame builder and calls it, as two steps so that a caller can keep the
 * method for many frames.
 */
#include "native/frame_from_arrays.hpp"

#include "native/libraries.hpp"
#include "support/call.hpp"
#include "support/globals.hpp"

namespace vantrosk::native {

using support::Ref;

Ref pandas_frame_from_arrays()
{
    Ref method = support::attr(support::attr(support::global("pd"_py), "DataFrame"_py), "_from_arrays"_py);
    // A classmethod read from its class is a bound method, so the function inside is checked.
    if (!PyMethod_Check(method.get()) || !library_function(PyMethod_GET_FUNCTION(method.get()), "pandas")) {
        return {};
    }
    return method;
}

Ref frame_of_arrays(const Ref& frame_from_arrays, std::vector<Ref>&& columns, const Ref& labels, const Ref& index)
{
    return support::call(frame_from_arrays, support::list_from(std::move(columns)), labels, index,
                         support::kw("verify_integrity"_py, Py_False));
}

}  // namespace vantrosk::native
