// numpy's summation of a float64 array (np.add.reduce), and the probe that
// finds out which of its two known orders the running numpy uses.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace vantrosk::kernels {

// From the additive identity 0.0, pairwise within each piece the reduction
// loop is handed. numpy before 2.3 hands it pieces of its buffer size
// (`chunk`, np.getbufsize()); later releases the whole array (`chunk` 0).
double numpy_sum(const double* values, std::size_t count, std::size_t chunk);

// A `count`-value array on which the whole-array order and pieces of
// `buffer_size` give different sums, by construction: 2^53 and two ones,
// placed so that one order adds the ones together (2^53 + 2) and the other
// adds each to 2^53 alone (a tie, rounded to even: 2^53). Empty when no such
// array exists because the two orders perform the same additions (one
// piece, or two pieces that are the halves the pairwise sum splits into).
std::vector<double> summation_order_probe(std::size_t count, std::size_t buffer_size);

// An array of `count` varied values whose sums round at nearly every step,
// to check that numpy sums as the chosen order does on ordinary data too.
std::vector<double> summation_check_values(std::size_t count);

// The summation_chunk this numpy uses for `count` values, found by summing
// probes with `reduce` (numpy's add.reduce into `result`, false when it
// fails): the order probe decides between the two orders, the check values
// confirm the one decided. Nothing when numpy sums in neither known way.
template <class Reduce>
std::optional<std::size_t> numpy_summation_chunk(std::size_t count, std::size_t buffer_size, Reduce&& reduce)
{
    std::size_t chunk = 0;
    if (count > buffer_size && buffer_size > 0) {
        std::vector<double> probe = summation_order_probe(count, buffer_size);
        if (!probe.empty()) {
            double reference = 0.0;
            if (!reduce(probe.data(), count, reference)) {
                return std::nullopt;
            }
            if (reference == numpy_sum(probe.data(), count, buffer_size)) {
                chunk = buffer_size;
            } else if (reference != numpy_sum(probe.data(), count, 0)) {
                return std::nullopt;
            }
        }
    }
    std::vector<double> check = summation_check_values(count);
    double reference = 0.0;
    if (!reduce(check.data(), count, reference) || reference != numpy_sum(check.data(), count, chunk)) {
        return std::nullopt;
    }
    return chunk;
}

}  // namespace vantrosk::kernels
