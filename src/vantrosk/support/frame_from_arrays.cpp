/*
 * Fetches pandas' private DataFrame constructor for ready-made arrays, giving an empty Ref when
 * the name no longer leads to a function of pandas, and calls it.
 */
#include "support/frame_from_arrays.hpp"

#include "support/call.hpp"
#include "support/globals.hpp"
#include "support/guard.hpp"

#include <optional>
#include <string_view>

namespace vantrosk::support {

namespace {

// A plain function defined in a module of pandas.
bool pandas_function(PyObject* function)
{
    if (!PyFunction_Check(function)) {
        return false;
    }
    std::optional<std::string_view> module = text_of(PyFunction_GetModule(function));
    // The dot matters: pandas.core.frame passes, pandas_extra does not.
    return module && (*module == "pandas" || module->starts_with("pandas."));
}

}  // namespace

Ref pandas_frame_from_arrays()
{
    Ref method = attr(attr(global("pd"_py), "DataFrame"_py), "_from_arrays"_py);
    if (!PyMethod_Check(method.get()) || !pandas_function(PyMethod_GET_FUNCTION(method.get()))) {
        return {};
    }
    return method;
}

Ref frame_of_arrays(const Ref& frame_from_arrays, std::vector<Ref>&& columns, const Ref& labels, const Ref& index)
{
    // With verify_integrity off pandas skips its own checks, so the columns must already match
    // index in length and labels in number.
    return call(frame_from_arrays, list_from(std::move(columns)), labels, index, kw("verify_integrity"_py, Py_False));
}

}  // namespace vantrosk::support
