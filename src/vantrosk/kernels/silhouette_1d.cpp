#include "kernels/silhouette_1d.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace vantrosk::kernels {

namespace {

// Row values handled together: their sums over one column run stay in
// registers, lane by lane in column order.
constexpr std::size_t block = 8;

// euclidean_distances on one feature: -2 * (X @ Y.T), += XX, += YY, maximum
// with 0, sqrt. Equal values give exactly 0, as the zeroed diagonal does.
inline double distance(double u, double uu, double w, double ww)
{
    double squared = (-2.0 * (u * w) + uu) + ww;
    return std::sqrt(squared > 0.0 ? squared : 0.0);
}

// (inter - intra) / max(intra, inter) as silhouette_samples computes it:
// np.maximum propagates NaN (a singleton's 0 / 0) and nan_to_num makes the
// result 0, infinities the largest finite values.
inline double coefficient(double intra, double inter)
{
    const double larger = std::isnan(intra) || std::isnan(inter) ? intra + inter : std::max(intra, inter);
    const double s = (inter - intra) / larger;
    if (std::isnan(s)) {
        return 0.0;
    }
    if (std::isinf(s)) {
        return s > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    }
    return s;
}

}  // namespace

SilhouetteBatch::SilhouetteBatch(const double* values, std::size_t count,
                                 const std::vector<const std::int64_t*>& labellings)
    : count_(count), value_index_(count), labellings_(labellings.size())
{
    distinct_.assign(values, values + count);
    std::sort(distinct_.begin(), distinct_.end());
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());

    group_start_.assign(distinct_.size() + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        auto at = std::lower_bound(distinct_.begin(), distinct_.end(), values[i]);
        value_index_[i] = static_cast<std::uint32_t>(at - distinct_.begin());
        ++group_start_[value_index_[i] + 1];
    }
    std::partial_sum(group_start_.begin(), group_start_.end(), group_start_.begin());
    group_rows_.resize(count);
    std::vector<std::size_t> fill(group_start_.begin(), group_start_.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
        group_rows_[fill[value_index_[i]]++] = i;
    }

    for (std::size_t k = 0; k < labellings.size(); ++k) {
        const std::int64_t* labels = labellings[k];
        Labelling& labelling = labellings_[k];
        // LabelEncoder: label indices in sorted label order.
        std::vector<std::int64_t> names(labels, labels + count);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        labelling.scorable = names.size() >= 2 && names.size() + 1 <= count;
        if (!labelling.scorable) {
            continue;
        }
        labelling.code.resize(count);
        labelling.frequency.assign(names.size(), 0.0);
        for (std::size_t i = 0; i < count; ++i) {
            auto at = std::lower_bound(names.begin(), names.end(), labels[i]);
            labelling.code[i] = static_cast<std::uint32_t>(at - names.begin());
            labelling.frequency[labelling.code[i]] += 1.0;
        }
        for (double f : labelling.frequency) {
            labelling.frequency_less_one.push_back(f - 1.0);
        }
        for (std::size_t i = 1; i <= count; ++i) {
            if (i == count || labelling.code[i] != labelling.code[i - 1]) {
                labelling.run_end.push_back(i);
            }
        }
        labelling.coefficient.assign(count, 0.0);
    }
}

void SilhouetteBatch::accumulate(std::size_t begin, std::size_t end)
{
    std::vector<double> table(distinct_.size() * block);
    std::vector<double> sums;
    std::vector<double> ratio;
    for (std::size_t first = begin; first < end; first += block) {
        const std::size_t lanes = std::min(block, end - first);
        distance_table(first, lanes, table);
        for (Labelling& labelling : labellings_) {
            if (labelling.scorable) {
                sum_per_label(labelling, table, sums);
                score_rows(labelling, first, lanes, sums, ratio);
            }
        }
    }
}

// Distances from the block's row values (distinct values first.., the last
// repeated in unused lanes) to every distinct column value.
void SilhouetteBatch::distance_table(std::size_t first, std::size_t lanes, std::vector<double>& table) const
{
    double u[block], uu[block];
    for (std::size_t r = 0; r < block; ++r) {
        u[r] = distinct_[first + std::min(r, lanes - 1)];
        uu[r] = u[r] * u[r];
    }
    for (std::size_t c = 0; c < distinct_.size(); ++c) {
        const double w = distinct_[c];
        const double ww = w * w;
        double* out = &table[c * block];
        for (std::size_t r = 0; r < block; ++r) {
            out[r] = distance(u[r], uu[r], w, ww);
        }
    }
}

// np.bincount(labels, weights=row) for each lane: one running sum per label,
// the columns added in row order.
void SilhouetteBatch::sum_per_label(const Labelling& labelling, const std::vector<double>& table,
                                    std::vector<double>& sums) const
{
    sums.assign(labelling.frequency.size() * block, 0.0);
    std::size_t start = 0;
    for (std::size_t run_end : labelling.run_end) {
        double* sum = &sums[labelling.code[start] * block];
        double lane[block];
        for (std::size_t r = 0; r < block; ++r) {
            lane[r] = sum[r];
        }
        for (std::size_t j = start; j < run_end; ++j) {
            const double* d = &table[value_index_[j] * block];
            for (std::size_t r = 0; r < block; ++r) {
                lane[r] += d[r];
            }
        }
        for (std::size_t r = 0; r < block; ++r) {
            sum[r] = lane[r];
        }
        start = run_end;
    }
}

// The silhouette coefficient of every row whose value is one of the block's:
// the mean distance to its own label against that to the nearest other.
void SilhouetteBatch::score_rows(Labelling& labelling, std::size_t first, std::size_t lanes,
                                 const std::vector<double>& sums, std::vector<double>& ratio) const
{
    const std::size_t labels = labelling.frequency.size();
    ratio.resize(labels);
    for (std::size_t r = 0; r < lanes; ++r) {
        // Mean distance to each label; the smallest two serve every own label.
        std::size_t best = 0;
        for (std::size_t l = 0; l < labels; ++l) {
            ratio[l] = sums[l * block + r] / labelling.frequency[l];
            if (ratio[l] < ratio[best]) {
                best = l;
            }
        }
        double second = std::numeric_limits<double>::infinity();
        for (std::size_t l = 0; l < labels; ++l) {
            if (l != best && ratio[l] < second) {
                second = ratio[l];
            }
        }
        const std::size_t value = first + r;
        for (std::size_t g = group_start_[value]; g < group_start_[value + 1]; ++g) {
            const std::size_t row = group_rows_[g];
            const std::uint32_t own = labelling.code[row];
            const double inter = own == best ? second : ratio[best];
            const double intra = sums[own * block + r] / labelling.frequency_less_one[own];
            labelling.coefficient[row] = coefficient(intra, inter);
        }
    }
}

double SilhouetteBatch::score(std::size_t labelling, std::size_t summation_chunk) const
{
    const std::vector<double>& s = labellings_[labelling].coefficient;
    return numpy_sum(s.data(), s.size(), summation_chunk) / static_cast<double>(count_);
}

}  // namespace vantrosk::kernels
