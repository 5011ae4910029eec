// When and how the DBSCAN filter computes its clusterings and scores with the
// exact one-dimensional kernels instead of calling scikit-learn.
#include "filters/dbscan_native.hpp"

#include "kernels/dbscan_1d.hpp"
#include "kernels/silhouette_1d.hpp"
#include "native/guard_facts.hpp"
#include "native/libraries.hpp"
#include "native/numpy_array.hpp"
#include "native/numpy_summation.hpp"
#include "native/settings.hpp"
#include "support/buffer.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/gil.hpp"
#include "support/globals.hpp"
#include "support/lookup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace vantrosk::filters {

namespace {

using support::Ref;

using native::largest_dbscan_magnitude;

// Compares the module's globals by identity with the objects in the library modules, so a replaced
// or patched name turns the native path off for that call. The class check comes before the method
// lookups, which rely on DBSCAN being a type.
bool libraries_are_scikit_learns()
{
    Ref dbscan = support::imported_attribute("sklearn.cluster._dbscan", "DBSCAN"_py);
    if (!support::global_is("DBSCAN"_py, dbscan) || !PyType_Check(dbscan.get())) {
        return false;
    }
    // The methods the library path calls, still the ones defined with the class.
    if (!native::library_method(dbscan, "fit"_py, "sklearn.cluster._dbscan", "DBSCAN.fit") ||
        !native::library_method(dbscan, "fit_predict"_py, "sklearn.cluster._dbscan", "DBSCAN.fit_predict")) {
        return false;
    }
    if (!support::global_is("silhouette_score"_py, support::imported_attribute("sklearn.metrics.cluster._unsupervised",
                                                                               "silhouette_score"_py))) {
        return false;
    }
    if (!support::global_is("np"_py, support::imported_module("numpy"))) {
        return false;
    }
    return native::scikit_learn_is_verified();
}

// numpy's floating-point error handling as it is by default (np.geterr()).
// Under any other, scikit-learn's arithmetic may raise (FloatingPointError
// on an underflow in a subnormal's square), warn or call a handler where the
// kernels, which never consult it, would not: such calls go to scikit-learn.
bool floating_point_errors_are_default()
{
    // Goes through the module's np, so libraries_are_scikit_learns() has to have confirmed first
    // that np is numpy.
    Ref settings = support::call_method(support::global("np"_py), "geterr"_py);
    // Only a plain dict is accepted, since a subclass could bring its own equality to the
    // comparison below.
    if (!PyDict_CheckExact(settings.get())) {
        return false;
    }
    Ref expected = support::dict();
    for (const auto& [kind, handling] : {std::pair{"divide", "warn"}, std::pair{"over", "warn"},
                                         std::pair{"under", "ignore"}, std::pair{"invalid", "warn"}}) {
        support::check_status(PyDict_SetItemString(expected.get(), kind, support::text(handling).get()));
    }
    return support::check_status(PyObject_RichCompareBool(settings.get(), expected.get(), Py_EQ)) != 0;
}

std::optional<double> usable_eps(PyObject* self)
{
    // The native search reads eps once where scikit-learn's reads it for
    // every candidate: the same only while reading it has no side effect.
    std::optional<double> eps = native::exact_number_setting(self, "dbscan_eps"_py, native::largest_exact_integer);
    // Both bounds are exclusive. Writing the test as a negated conjunction also rejects NaN, for
    // which each comparison is false.
    if (!eps || !(*eps > native::smallest_dbscan_eps && *eps < largest_dbscan_magnitude)) {
        return std::nullopt;
    }
    return eps;
}

// Copies a finite float64 or int64 (n, 1) ndarray column.
bool read_column(const Ref& features, std::vector<double>& values)
{
    Ref ndarray_type = support::imported_attribute("numpy", "ndarray"_py);
    // The exact type is required: a subclass of ndarray may redefine operations that scikit-learn
    // would use and the kernels would not.
    if (!ndarray_type || reinterpret_cast<PyObject*>(Py_TYPE(features.get())) != ndarray_type.get()) {
        return false;
    }
    // Asks for strides and format but not for write access, so read-only and non-contiguous arrays
    // qualify. An object without such a buffer goes to scikit-learn.
    support::BufferView buffer = support::BufferView::optional(features.get(), PyBUF_RECORDS_RO);
    if (!buffer) {
        return false;
    }
    const Py_buffer& view = buffer.view();
    if (view.ndim != 2 || view.shape[1] != 1 || view.itemsize != 8 || view.format == nullptr) {
        return false;
    }
    std::string_view format(view.format);
    const bool floating = format == "d";
    // Either code can denote a 64-bit integer, depending on the platform; the item size test above
    // has already ruled out a 4-byte long. Formats with a byte-order prefix, such as ">d", match
    // none of these and are refused.
    const bool integral = format == "l" || format == "q";
    if (!floating && !integral) {
        return false;
    }
    const Py_ssize_t count = view.shape[0];
    const Py_ssize_t stride = view.strides[0];
    const char* base = static_cast<const char*>(view.buf);
    bool usable = true;
    // The buffer view stays held outside the lambda, which keeps the memory exported while the GIL
    // is released. No Python object is touched inside.
    support::without_gil([&] {
        values.resize(static_cast<std::size_t>(count));
        for (Py_ssize_t i = 0; i < count && usable; ++i) {
            double value;
            if (floating) {
                // Steps by the stride and copies bytes, so the column may be unaligned or part of
                // a wider table: in a row-major float64 table of three columns, rows lie 24 bytes
                // apart.
                std::memcpy(&value, base + i * stride, sizeof value);
                usable = std::fabs(value) <= largest_dbscan_magnitude;  // false for NaN too
            } else {
                std::int64_t integer;
                std::memcpy(&integer, base + i * stride, sizeof integer);
                usable = integer >= -native::largest_exact_integer && integer <= native::largest_exact_integer;
                value = static_cast<double>(integer);
            }
            values[static_cast<std::size_t>(i)] = value;
        }
    });
    // The loop stops at the first value out of range, so on false the vector is only partly filled
    // and has to be discarded.
    return usable;
}

}  // namespace

std::optional<NativeFeatures> native_features(PyObject* self, const Ref& features)
{
    // The order matters: the second check calls np.geterr(), which is meaningful only once the
    // first has vouched for np. Each later step likewise runs only if those before it succeeded.
    if (!libraries_are_scikit_learns() || !floating_point_errors_are_default()) {
        return std::nullopt;
    }
    std::optional<double> eps = usable_eps(self);
    if (!eps) {
        return std::nullopt;
    }
    NativeFeatures native;
    native.eps = *eps;
    if (!read_column(features, native.values)) {
        return std::nullopt;
    }
    // Depends on the number of values, so it is worked out after the column is read.
    // native_scores() later passes it to the final scoring, where the order of additions affects
    // the rounding of the mean.
    std::optional<std::size_t> chunk = native::summation_chunk(native.values.size());
    if (!chunk) {
        return std::nullopt;
    }
    native.summation_chunk = *chunk;
    return native;
}

// Label i belongs to value i, in the order of the rows. Both the allocation and the kernel run
// without the GIL.
std::vector<std::int64_t> native_labels(const NativeFeatures& features, std::size_t min_samples)
{
    std::vector<std::int64_t> labels;
    support::without_gil([&] {
        labels.resize(features.values.size());
        kernels::dbscan_1d(features.values.data(), features.values.size(), features.eps, min_samples, labels.data());
    });
    return labels;
}

// Result k belongs to labelling k. Each labelling has to hold one label per value and stay alive
// throughout, since only pointers to its data are collected.
std::vector<std::optional<double>> native_scores(const NativeFeatures& features,
                                                 const std::vector<const std::vector<std::int64_t>*>& labellings)
{
    std::vector<std::optional<double>> scores(labellings.size());
    if (labellings.empty()) {
        return scores;
    }
    std::vector<const std::int64_t*> labels;
    for (const auto* labelling : labellings) {
        labels.push_back(labelling->data());
    }
    const std::size_t count = features.values.size();
    // Optional so that the batch can be constructed inside the lambda, without the GIL, and still
    // outlive it.
    std::optional<kernels::SilhouetteBatch> batch;
    support::without_gil([&] { batch.emplace(features.values.data(), count, labels); });

    // About four million distances per slice between signal checks.
    const std::size_t slice = std::max<std::size_t>(8, ((std::size_t{1} << 22) / count + 7) / 8 * 8);
    // The slice is rounded up to a multiple of 8 and is at least 8: 1,000 values give 4,194,
    // rounded to 4,200, and 1,000,000 give 4, raised to 8. The division needs at least one value,
    // which a labelling with both noise and a cluster implies.
    for (std::size_t begin = 0; begin < batch->distinct_values(); begin += slice) {
        // Runs between the lambdas because checking signals needs the GIL. If a handler raises,
        // the remaining slices are abandoned.
        support::check_status(PyErr_CheckSignals());
        const std::size_t end = std::min(batch->distinct_values(), begin + slice);
        support::without_gil([&] { batch->accumulate(begin, end); });
    }
    // Catches a signal that arrived during the last slice, before the scores are computed.
    support::check_status(PyErr_CheckSignals());
    for (std::size_t k = 0; k < labellings.size(); ++k) {
        // A labelling that cannot be scored keeps its initial nullopt, so the positions still
        // match the caller's list.
        if (batch->scorable(k)) {
            scores[k] = batch->score(k, features.summation_chunk);
        }
    }
    return scores;
}

Ref labels_array(const std::vector<std::int64_t>& labels) { return native::numpy_array(labels); }

}  // namespace vantrosk::filters
