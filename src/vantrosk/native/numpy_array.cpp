/*
 * Gets numpy and makes uninitialised arrays whose memory the templates in the header then fill.
 */
#include "native/numpy_array.hpp"

#include "support/buffer.hpp"
#include "support/call.hpp"
#include "support/error.hpp"

namespace vantrosk::native {

support::Ref numpy_module()
{
    support::Ref numpy = support::Ref::steal_optional(PyImport_GetModule("numpy"_py.get()));
    if (!numpy) {
        // Null means either that numpy is not loaded or that the lookup failed; only a failure
        // sets an exception.
        if (PyErr_Occurred()) {
            support::throw_pending_error();
        }
        numpy = support::Ref::steal(PyImport_ImportModule("numpy"));
    }
    return numpy;
}

namespace detail {

support::Ref empty_array(const support::Name& dtype, std::size_t count, std::size_t item_size, void*& items)
{
    support::Ref numpy = numpy_module();
    support::Ref array = support::call(support::attr(numpy, "empty"_py),
                                       support::integer(static_cast<long long>(count)),
                                       support::kw("dtype"_py, support::attr(numpy, dtype)));
    // The array is new and owned here: its memory outlives the view.
    support::BufferView view = support::BufferView::writable_vector(array.get());
    // The caller writes count items of item_size bytes through a raw pointer, so a mismatch would
    // write outside the array.
    if (!view || view.size() != count || view.item_size() != item_size) {
        support::raise(PyExc_SystemError, "numpy made an array of another item size");
    }
    items = view.writable_data();
    return array;
}

}  // namespace detail

}  // namespace vantrosk::native
