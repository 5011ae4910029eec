// The DBSCAN filter's native path: the labelling and the silhouette scores
// computed by the one-dimensional kernels, for exactly the inputs where they
// are what scikit-learn would return.
#pragma once

#include "support/ref.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vantrosk::filters {

struct NativeFeatures {
    std::vector<double> values;  // the single feature column, as float64
    double eps = 0.0;
    // How this numpy sums `values.size()` coefficients for the mean.
    std::size_t summation_chunk = 0;
};

// The features and eps when the native path gives scikit-learn's results for
// this call: the module's DBSCAN, silhouette_score and np are scikit-learn's
// and numpy's own, the installed scikit-learn is a verified release, the
// features a finite float64 or int64 (n, 1) array and eps a plain number in
// range. Otherwise nothing, and the filter calls scikit-learn.
std::optional<NativeFeatures> native_features(PyObject* self, const support::Ref& features);

// DBSCAN(eps, min_samples).fit_predict(X) as a list of labels.
std::vector<std::int64_t> native_labels(const NativeFeatures& features, std::size_t min_samples);

// silhouette_score(X, labels) for each labelling in order (nullopt where
// scikit-learn raises over the number of labels). Interruptible: pending
// signals are checked between slices of the work.
std::vector<std::optional<double>> native_scores(const NativeFeatures& features,
                                                 const std::vector<const std::vector<std::int64_t>*>& labellings);

// The labels as the int64 numpy array fit_predict returns.
support::Ref labels_array(const std::vector<std::int64_t>& labels);

}  // namespace vantrosk::filters
