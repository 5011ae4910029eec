// Mean silhouette coefficient of one feature under several labellings at
// once, with scikit-learn's silhouette_score arithmetic reproduced operation
// for operation: the distance of row value u to column value w is
// sqrt(max((-2 * (u * w) + u * u) + w * w, 0)), each row's distances are summed
// per label in column order, and the per-row coefficients are averaged with
// numpy's pairwise summation. Rows of equal value have equal sums, so the work
// is (distinct values) x (rows), with no rows x rows matrix.
#pragma once

#include "kernels/numpy_summation.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantrosk::kernels {

class SilhouetteBatch {
public:
    // `labellings` point at `count` labels each; they must outlive the batch.
    // Labellings whose number of distinct labels is outside 2..count-1 (where
    // scikit-learn raises) are kept but never scored. Throws std::bad_alloc.
    SilhouetteBatch(const double* values, std::size_t count, const std::vector<const std::int64_t*>& labellings);

    bool scorable(std::size_t labelling) const { return labellings_[labelling].scorable; }
    // Number of distinct values; accumulate() covers them in ranges.
    std::size_t distinct_values() const { return distinct_.size(); }
    // Accumulates the rows whose values are distinct values [begin, end).
    // Throws std::bad_alloc.
    void accumulate(std::size_t begin, std::size_t end);
    // The score once every distinct value has been accumulated; the mean is
    // summed as numpy_sum sums with `summation_chunk`.
    double score(std::size_t labelling, std::size_t summation_chunk) const;

private:
    struct Labelling {
        bool scorable = false;
        std::vector<std::uint32_t> code;  // label index per row, labels in sorted order
        std::vector<double> frequency;    // rows per label index
        std::vector<double> frequency_less_one;
        std::vector<std::size_t> run_end;  // ends of the runs of equal codes in row order
        std::vector<double> coefficient;   // silhouette coefficient per row
    };

    // The phases of accumulate(), for one block of row values.
    void distance_table(std::size_t first, std::size_t lanes, std::vector<double>& table) const;
    void sum_per_label(const Labelling& labelling, const std::vector<double>& table, std::vector<double>& sums) const;
    void score_rows(Labelling& labelling, std::size_t first, std::size_t lanes, const std::vector<double>& sums,
                    std::vector<double>& ratio) const;

    std::size_t count_;
    std::vector<double> distinct_;            // sorted distinct values
    std::vector<std::uint32_t> value_index_;  // distinct value index per row
    std::vector<std::size_t> group_start_;    // rows grouped by value: offsets
    std::vector<std::size_t> group_rows_;     //   and the rows themselves
    std::vector<Labelling> labellings_;
};

}  // namespace vantrosk::kernels
