// Mean silhouette coefficient of one feature under several labellings at
// once, with scikit-learn's silhouette_score arithmetic reproduced operation
// for operation: the distance of row value u to column value w is
// sqrt(max((-2 * (u * w) + u * u) + w * w, 0)), each row's distances are summed
// per label in column order, and the per-row coefficients are averaged with
// numpy's pairwise summation. Rows of equal value have equal sums, so the work
// is (distinct values) x (rows), with no rows x rows matrix.
#pragma once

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

    std::size_t count_;
    std::vector<double> distinct_;            // sorted distinct values
    std::vector<std::uint32_t> value_index_;  // distinct value index per row
    std::vector<std::size_t> group_start_;    // rows grouped by value: offsets
    std::vector<std::size_t> group_rows_;     //   and the rows themselves
    std::vector<Labelling> labellings_;
};

// numpy's summation of a contiguous float64 array (np.add.reduce): from the
// additive identity 0.0, pairwise within each piece the reduction loop is
// handed. numpy before 2.3 hands it pieces of its buffer size (`chunk`,
// np.getbufsize()); later releases the whole array (`chunk` 0).
double numpy_sum(const double* values, std::size_t count, std::size_t chunk);

// Which summation_chunk this numpy uses for `count` values, found by summing
// probe arrays of that length with `reduce` (numpy's add.reduce, returning
// false when it fails) and comparing with both ways. Nothing when neither
// matches or the probes cannot tell them apart.
template <class Reduce>
std::optional<std::size_t> numpy_summation_chunk(std::size_t count, std::size_t buffer_size, Reduce&& reduce)
{
    if (count <= buffer_size || buffer_size == 0) {
        return std::size_t{0};  // one piece either way
    }
    std::vector<double> probe(count);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        std::uint64_t state = seed * 0x9E3779B97F4A7C15ull;
        for (double& value : probe) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // Signed 53-bit mantissas over 2^0..2^-63 (the LCG's high bits), so
            // that partial sums round and the two orders part.
            value = std::ldexp(static_cast<double>(static_cast<std::int64_t>(state >> 11) - (std::int64_t{1} << 52)),
                               -static_cast<int>(state >> 58));
        }
        const double whole = numpy_sum(probe.data(), count, 0);
        const double chunked = numpy_sum(probe.data(), count, buffer_size);
        if (whole == chunked) {
            continue;
        }
        double reference = 0.0;
        if (!reduce(probe.data(), count, reference)) {
            return std::nullopt;
        }
        if (reference == whole) {
            return std::size_t{0};
        }
        if (reference == chunked) {
            return buffer_size;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vantrosk::kernels
