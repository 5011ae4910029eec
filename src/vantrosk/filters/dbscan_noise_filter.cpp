// AltitudeAnalyzer.dbscan_noise_filter: DBSCAN on the altitude values with
// min_samples chosen by silhouette score, then a jump test among the
// non-noise samples in stored row order; failures are logged and reported
// as None.
#include "filters/dbscan_native.hpp"
#include "filters/filters.hpp"
#include "support/call.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"
#include "support/iteration.hpp"
#include "support/logging.hpp"
#include "support/stage.hpp"
#include "support/text.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace vantrosk::filters {

namespace {

using support::attr;
using support::call;
using support::call_method;
using support::item;
using support::kw;
using support::Ref;

// DBSCAN(eps=self.dbscan_eps, min_samples=min_samples, n_jobs=-1).fit_predict(X)
Ref cluster_labels(PyObject* self, const Ref& min_samples, const Ref& features)
{
    Ref estimator_class = support::global("DBSCAN"_py);
    Ref eps_value = attr(self, "dbscan_eps"_py);
    Ref db = call(estimator_class, kw("eps"_py, eps_value), kw("min_samples"_py, min_samples),
                  kw("n_jobs"_py, support::integer(-1)));
    return call_method(db, "fit_predict"_py, features);
}

// Scores one candidate; an exception of the scoring or of the comparison is
// dropped and the candidate just loses, except Ctrl-C and sys.exit(), which
// stop the search.
void score_candidate(const Ref& features, const Ref& labels, const Ref& min_samples, Ref& best_score, Ref& best_params)
{
    try {
        Ref scorer = support::global("silhouette_score"_py);
        Ref score = call(scorer, features, labels);
        if (support::truth(support::compare(score, best_score, Py_GT))) {
            best_score = std::move(score);
            best_params = min_samples.share();
        }
    } catch (support::PythonError& caught) {
        if (caught.matches(PyExc_KeyboardInterrupt) || caught.matches(PyExc_SystemExit)) {
            throw;
        }
        // Destroying the caught error releases the exception; nothing stays raised.
    }
}

// The candidates as plain sizes, when every one is an int the kernels take.
std::optional<std::vector<std::size_t>> native_candidates(const Ref& candidates)
{
    std::vector<std::size_t> sizes;
    for (Ref candidate : support::iterate(candidates)) {
        if (!PyLong_CheckExact(candidate.get())) {
            return std::nullopt;
        }
        long long value = PyLong_AsLongLong(candidate.get());
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (value < 1) {
            return std::nullopt;
        }
        sizes.push_back(static_cast<std::size_t>(value));
    }
    return sizes;
}

// The search on the kernels: each candidate's labels, the candidates with
// noise and at least one cluster scored, the first best kept as a strict
// improvement over -1, exactly as the search through scikit-learn decides.
Ref native_search(const NativeFeatures& native, const Ref& candidates, const std::vector<std::size_t>& sizes)
{
    std::vector<std::vector<std::int64_t>> labellings;
    std::vector<std::size_t> scored_candidates;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        support::check_status(PyErr_CheckSignals());
        labellings.push_back(native_labels(native, sizes[k]));
        const auto& labels = labellings.back();
        const bool noise = std::find(labels.begin(), labels.end(), -1) != labels.end();
        const bool cluster = std::find_if(labels.begin(), labels.end(), [](std::int64_t l) { return l != -1; }) !=
                             labels.end();
        if (noise && cluster) {  // np.unique(labels): two labels or more, -1 among them
            scored_candidates.push_back(k);
        }
    }
    std::vector<const std::vector<std::int64_t>*> scored;
    for (std::size_t k : scored_candidates) {
        scored.push_back(&labellings[k]);
    }
    std::vector<std::optional<double>> scores = native_scores(native, scored);

    double best_score = -1.0;
    Ref best_params = support::none();
    for (std::size_t s = 0; s < scores.size(); ++s) {
        if (scores[s] && *scores[s] > best_score) {
            best_score = *scores[s];
            best_params = Ref::borrow(PyList_GET_ITEM(candidates.get(), static_cast<Py_ssize_t>(scored_candidates[s])));
        }
    }
    return best_params;
}

// The min_samples of the best-scoring candidate, or None when none scored.
Ref search_min_samples(PyObject* self, const Ref& features, const std::optional<NativeFeatures>& native)
{
    Ref min_samples_range = call(support::global("range"_py), support::integer(18), support::integer(180),
                                 support::integer(18));
    if (native) {
        Ref candidates = Ref::steal(PySequence_List(min_samples_range.get()));
        if (auto sizes = native_candidates(candidates)) {
            return native_search(*native, candidates, *sizes);
        }
        min_samples_range = std::move(candidates);
    }
    Ref best_score = support::integer(-1);
    Ref best_params = support::none();
    Ref noise_label = support::integer(-1);

    for (Ref min_samples : support::iterate(min_samples_range)) {
        Ref labels = cluster_labels(self, min_samples, features);
        Ref unique_labels = call_method(support::global("np"_py), "unique"_py, labels);
        if (support::length(unique_labels) < 2) {
            continue;
        }
        if (!support::check_status(PySequence_Contains(unique_labels.get(), noise_label.get()))) {
            continue;
        }
        score_candidate(features, labels, min_samples, best_score, best_params);
    }
    return best_params;
}

// final_mask with the jump test applied among the non-noise rows.
Ref non_noise_selection(PyObject* df, const Ref& labels)
{
    Ref non_noise_mask = support::compare(labels, support::integer(-1), Py_NE);
    Ref zeros_function = attr(support::global("np"_py), "zeros"_py);
    Ref final_mask = call(zeros_function, support::integer(support::length(df)),
                          kw("dtype"_py, reinterpret_cast<PyObject*>(&PyBool_Type)));

    if (support::truth(call_method(support::global("np"_py), "any"_py, non_noise_mask))) {
        Ref non_noise_indices = call_method(support::global("np"_py), "flatnonzero"_py, non_noise_mask);
        Ref locator = attr(df, "loc"_py);
        Ref non_noise_values = attr(item(locator, support::tuple_of(non_noise_mask, "value"_py)), "values"_py);

        Ref diff_mask;
        Ref count = item(attr(non_noise_values, "shape"_py), support::integer(0).get());
        if (support::truth(support::compare(count, support::integer(1), Py_GT))) {
            Ref abs_function = attr(support::global("np"_py), "abs"_py);
            Ref from_second = support::slice(support::integer(1), nullptr);
            Ref up_to_last = support::slice(nullptr, support::integer(-1));
            Ref later = item(non_noise_values, from_second);
            Ref diffs = call(abs_function, support::subtract(later, item(non_noise_values, up_to_last)));
            Ref concatenate_function = attr(support::global("np"_py), "concatenate"_py);
            Ref pieces = support::tuple_of(support::list_of(Py_True),
                                           support::compare(diffs, support::integer(5000), Py_LT));
            diff_mask = call(concatenate_function, pieces);
        } else {
            Ref array_function = attr(support::global("np"_py), "array"_py);
            diff_mask = call(array_function, support::list_of(Py_True));
        }
        support::set_item(final_mask.get(), non_noise_indices.get(), diff_mask.get());
    }
    return final_mask;
}

// The protected part: everything from the features to the returned pair.
Ref filter_rows(PyObject* self, PyObject* df, const Ref& start_time)
{
    Ref features = attr(item(df, support::list_of("value"_py).get()), "values"_py);
    // Checked at each call: rebinding a library global, or data the kernels
    // do not take, sends the call through scikit-learn.
    std::optional<NativeFeatures> native = native_features(self, features);

    Ref best_params = search_min_samples(self, features, native);
    Ref min_samples = support::truth(best_params) ? std::move(best_params) : support::integer(18);
    support::log(self, support::debug, [&] {
        Ref eps_text = support::str(attr(self, "dbscan_eps"_py));
        return support::join({"Using DBSCAN params: eps=", eps_text, ", min_samples=", support::str(min_samples)});
    });

    // The parameter line ran the logger, which may have rebound a global or
    // changed eps: the final clustering checks afresh.
    native = native_features(self, features);
    Ref labels;
    if (native && PyLong_CheckExact(min_samples.get())) {
        long long size = PyLong_AsLongLong(min_samples.get());
        if (size >= 1) {
            labels = labels_array(native_labels(*native, static_cast<std::size_t>(size)));
        } else {
            PyErr_Clear();
        }
    }
    if (!labels) {
        labels = cluster_labels(self, min_samples, features);
    }
    Ref final_mask = non_noise_selection(df, labels);
    Ref result = item(attr(df, "loc"_py), final_mask);

    Ref elapsed = support::elapsed_since(start_time);
    support::log(self, support::debug, [&] {
        Ref kept = support::str(support::integer(support::length(result)));
        Ref total = support::str(support::integer(support::length(df)));
        return support::join(
            {"DBSCAN filtered ", kept, "/", total, " records in ", support::format(elapsed, ".2f"_py), "s"});
    });
    return support::tuple_of(result, elapsed);
}

Ref dbscan_noise_filter(support::Arguments arguments)
{
    PyObject* self = arguments[0];
    PyObject* df = arguments[1];

    if (support::truth(attr(df, "empty"_py)) || support::length(df) < 20) {
        support::log(self, support::warning, [] { return support::text("Insufficient data for DBSCAN filtering"); });
        return support::tuple_of(df, support::floating(0.0));
    }
    support::log(self, support::debug, [] { return support::text("Applying DBSCAN noise detection"); });
    Ref start_time = support::clock_now();

    return support::run_protected_stage(
        self, "DBSCAN filtering failed: ", start_time, [&] { return filter_rows(self, df, start_time); },
        [] { return support::none(); });
}

constexpr const char* parameters[] = {"self", "df"};
constexpr support::Annotation annotations[] = {{"df", "pd.DataFrame"},
                                               {"return", "Tuple[Optional[pd.DataFrame], float]"}};

}  // namespace

const support::FunctionSpec dbscan_noise_filter_spec{
    "dbscan_noise_filter",
    "AltitudeAnalyzer.dbscan_noise_filter",
    "DBSCAN-based noise detection with parameter optimization",
    parameters,
    annotations,
    dbscan_noise_filter,
};

}  // namespace vantrosk::filters
