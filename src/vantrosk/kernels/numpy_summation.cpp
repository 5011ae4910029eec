#include "kernels/numpy_summation.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace vantrosk::kernels {

namespace {

// numpy's pairwise_sum: blocks of up to 128 values in eight running sums,
// larger ranges split in two at a multiple of eight.
constexpr std::size_t pairwise_block = 128;

std::size_t pairwise_split(std::size_t n)
{
    std::size_t half = n / 2;
    return half - half % 8;
}

double pairwise_sum(const double* a, std::size_t n)
{
    if (n < 8) {
        double result = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            result += a[i];
        }
        return result;
    }
    if (n <= pairwise_block) {
        double r[8];
        for (std::size_t k = 0; k < 8; ++k) {
            r[k] = a[k];
        }
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t k = 0; k < 8; ++k) {
                r[k] += a[i + k];
            }
        }
        double result = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) {
            result += a[i];
        }
        return result;
    }
    const std::size_t half = pairwise_split(n);
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// 2^53: adding one to it is a tie that rounds back to it, adding two is exact.
constexpr double large = 9007199254740992.0;

struct Placement {
    std::size_t large_at, one_at, other_one_at;
};

// The placements that part the two orders at one range [begin, end) of the
// pairwise recursion (`split` its split point, 0 for a block). Either the two
// ones lie in one piece but on the two sides of the split, with 2^53 in
// another piece on one side of the split (the pieces add the ones together,
// the pairwise sum adds one of them to 2^53 first); or they lie in two
// pieces but inside the range, with 2^53 outside the range and in the piece
// of one of them (the pairwise sum adds the ones together, the pieces add
// one of them to 2^53 first).
std::optional<Placement> parting_placement(std::size_t begin, std::size_t split, std::size_t end, std::size_t count,
                                           std::size_t piece)
{
    auto piece_of = [piece](std::size_t at) { return at / piece; };
    if (split != 0 && split % piece != 0) {
        if (piece_of(begin) < piece_of(split)) {
            return Placement{begin, split - 1, split};
        }
        if (piece_of(end - 1) > piece_of(split)) {
            return Placement{end - 1, split - 1, split};
        }
    }
    const std::size_t first_boundary = (begin / piece + 1) * piece;
    // In a block, the values eight apart share a running sum: ones at
    // boundary - 1 and boundary + 7 are added together first, 2^53 just
    // before them (another running sum, the first one's piece) comes later.
    const std::size_t size = end - begin;
    if (split == 0 && size >= 8 && first_boundary > begin + 1 && first_boundary + 7 < begin + (size - size % 8) &&
        (first_boundary - 1) % piece != 0) {
        return Placement{first_boundary - 2, first_boundary - 1, first_boundary + 7};
    }
    // Or with 2^53 in the first piece and the two ones in a range that
    // starts in a later piece: the pieces carry 2^53 in the running total
    // and add each one to it, the pairwise sum adds the ones together.
    if (first_boundary < end && begin >= piece) {
        return Placement{0, first_boundary - 1, first_boundary};
    }
    if (first_boundary < end && begin % piece != 0) {
        return Placement{begin - 1, begin, first_boundary};
    }
    const std::size_t last_boundary = (end - 1) / piece * piece;
    if (last_boundary > begin && end % piece != 0 && end < count) {
        return Placement{end, last_boundary - 1, last_boundary};
    }
    return std::nullopt;
}

}  // namespace

double numpy_sum(const double* values, std::size_t count, std::size_t chunk)
{
    if (chunk == 0) {
        chunk = count;
    }
    double total = 0.0;
    for (std::size_t start = 0; start < count; start += chunk) {
        total += pairwise_sum(values + start, std::min(chunk, count - start));
    }
    return total;
}

std::vector<double> summation_order_probe(std::size_t count, std::size_t buffer_size)
{
    if (count <= buffer_size || buffer_size == 0) {
        return {};
    }
    std::vector<double> probe(count, 0.0);
    // The ranges of the pairwise recursion over the whole array, widest first.
    std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, count}};
    for (std::size_t next = 0; next < ranges.size(); ++next) {
        const auto [begin, end] = ranges[next];
        std::size_t split = 0;
        if (end - begin > pairwise_block) {
            split = begin + pairwise_split(end - begin);
            ranges.emplace_back(begin, split);
            ranges.emplace_back(split, end);
        }
        if (auto placement = parting_placement(begin, split, end, count, buffer_size)) {
            probe[placement->large_at] = large;
            probe[placement->one_at] = 1.0;
            probe[placement->other_one_at] = 1.0;
            // Held against the model, in case the reasoning above missed a case.
            if (numpy_sum(probe.data(), count, 0) != numpy_sum(probe.data(), count, buffer_size)) {
                return probe;
            }
            probe[placement->large_at] = probe[placement->one_at] = probe[placement->other_one_at] = 0.0;
        }
    }
    return {};
}

std::vector<double> summation_check_values(std::size_t count)
{
    std::vector<double> values(count);
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (double& value : values) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // A random sign and mantissa (the generator's high bits) at a binary
        // exponent of 0..7, put together bit by bit: magnitudes close enough
        // that every value counts and nearly every addition rounds.
        const std::uint64_t sign = state >> 63;
        const std::uint64_t exponent = 1023 + ((state >> 57) & 7);
        const std::uint64_t mantissa = (state >> 5) & ((std::uint64_t{1} << 52) - 1);
        value = std::bit_cast<double>(sign << 63 | exponent << 52 | mantissa);
    }
    return values;
}

}  // namespace vantrosk::kernels
