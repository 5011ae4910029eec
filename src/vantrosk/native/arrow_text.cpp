#include "native/arrow_text.hpp"

#include "native/frame_from_arrays.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/lookup.hpp"

#include <algorithm>
#include <cmath>

namespace vantrosk::native {

using support::Ref;

std::optional<ArrowText> ArrowText::when_pandas_default()
{
    // pandas_dtype(str) is the dtype pandas gives a column of str it infers,
    // whatever its options say today.
    Ref pandas_dtype = support::imported_attribute("pandas.api.types", "pandas_dtype"_py);
    Ref string_dtype = support::imported_attribute("pandas", "StringDtype"_py);
    Ref array_type = support::imported_attribute("pandas.arrays", "ArrowStringArray"_py);
    Ref index_type = support::imported_attribute("pandas", "Index"_py);
    Ref pyarrow = support::imported_module("pyarrow");
    if (!pandas_dtype || !string_dtype || !array_type || !index_type || !pyarrow) {
        return std::nullopt;
    }
    Ref dtype = support::call(pandas_dtype, reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (Py_TYPE(dtype.get()) != reinterpret_cast<PyTypeObject*>(string_dtype.get())) {
        return std::nullopt;
    }
    Ref storage = support::attr(dtype, "storage"_py);
    Ref missing = support::attr(dtype, "na_value"_py);
    if (!support::text_equals(storage.get(), "pyarrow") || !PyFloat_CheckExact(missing.get()) ||
        !std::isnan(PyFloat_AS_DOUBLE(missing.get()))) {
        return std::nullopt;
    }
    Ref from_arrays = pandas_frame_from_arrays();
    if (!from_arrays) {
        return std::nullopt;
    }
    ArrowText text;
    text.dtype_ = std::move(dtype);
    text.array_type_ = std::move(array_type);
    text.pyarrow_array_ = support::attr(pyarrow, "array"_py);
    text.large_string_ = support::call(support::attr(pyarrow, "large_string"_py));
    text.index_type_ = std::move(index_type);
    text.from_arrays_ = std::move(from_arrays);
    return text;
}

// ArrowStringArray(pa.array(items, type=pa.large_string()), dtype=<str>): what
// pandas makes of a list of str, nothing missing among them.
Ref ArrowText::array(std::vector<Ref>&& items) const
{
    Ref values = support::call(pyarrow_array_, support::list_from(std::move(items)),
                               support::kw("type"_py, large_string_));
    return support::call(array_type_, values, support::kw("dtype"_py, dtype_));
}

Ref ArrowText::column(const std::vector<std::string>& texts) const
{
    std::vector<Ref> items;
    items.reserve(texts.size());
    for (const std::string& text : texts) {
        items.push_back(Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
    }
    return array(std::move(items));
}

// The column labels of the frames built here, made once for each text dtype
// and set of names: an Index is immutable, and each frame gets a view of its
// own, as pandas' own copies of a frame do. Kept for the life of the process,
// as the module itself is.
struct KeptLabels {
    support::Kept labels;
    support::Kept dtype;
    std::vector<std::string> names;
};
KeptLabels kept_labels;

Ref ArrowText::labels(std::initializer_list<const char*> names) const
{
    // Own references first: the comparison runs Python code, during which
    // another thread may replace what is kept.
    Ref labels = Ref::borrow(kept_labels.labels.get());
    Ref dtype = Ref::borrow(kept_labels.dtype.get());
    const bool same_names = std::equal(names.begin(), names.end(), kept_labels.names.begin(), kept_labels.names.end(),
                                       [](const char* name, const std::string& kept) { return kept == name; });
    if (!same_names || !labels || !dtype ||
        support::check_status(PyObject_RichCompareBool(dtype.get(), dtype_.get(), Py_EQ)) != 1) {
        std::vector<Ref> texts;
        texts.reserve(names.size());
        for (const char* name : names) {
            texts.push_back(support::text(name));
        }
        labels = support::call(index_type_, array(std::move(texts)));
        kept_labels.labels.keep(labels.get());
        kept_labels.dtype.keep(dtype_.get());
        kept_labels.names.assign(names.begin(), names.end());
    }
    return support::call_method(labels, "view"_py);
}

Ref ArrowText::frame(std::vector<Ref>&& columns, std::initializer_list<const char*> names, const Ref& index) const
{
    return frame_of_arrays(from_arrays_, std::move(columns), labels(names), index);
}

}  // namespace vantrosk::native
