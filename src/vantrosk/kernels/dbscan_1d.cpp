#include "kernels/dbscan_1d.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace vantrosk::kernels {

void dbscan_1d(const double* values, std::size_t count, double eps, std::size_t min_samples, std::int64_t* labels)
{
    // Rows in value order; the neighbour test |fl(x - y)| <= eps is monotone
    // along it, so every neighbourhood is a contiguous window.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    std::vector<double> sorted(count);
    for (std::size_t p = 0; p < count; ++p) {
        sorted[p] = values[order[p]];
    }

    std::vector<std::size_t> first(count), last(count);
    std::size_t low = 0, high = 0;
    for (std::size_t p = 0; p < count; ++p) {
        while (sorted[p] - sorted[low] > eps) {
            ++low;
        }
        if (high < p) {
            high = p;
        }
        while (high + 1 < count && sorted[high + 1] - sorted[p] <= eps) {
            ++high;
        }
        first[p] = low;
        last[p] = high;
    }

    // Chains of core rows whose consecutive members are neighbours form the
    // clusters; `component` numbers them along the value order.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> component(count, none);
    std::vector<std::size_t> smallest_row;  // per component
    std::size_t previous_core = none;
    for (std::size_t p = 0; p < count; ++p) {
        if (last[p] - first[p] + 1 < min_samples) {
            continue;
        }
        if (previous_core == none || sorted[p] - sorted[previous_core] > eps) {
            smallest_row.push_back(order[p]);
        } else {
            smallest_row.back() = std::min(smallest_row.back(), order[p]);
        }
        component[p] = smallest_row.size() - 1;
        previous_core = p;
    }

    // scikit-learn starts a new cluster at each unlabelled core row in row
    // order, so cluster numbers follow the components' smallest core rows.
    std::vector<std::size_t> by_first_row(smallest_row.size());
    std::iota(by_first_row.begin(), by_first_row.end(), std::size_t{0});
    std::sort(by_first_row.begin(), by_first_row.end(),
              [&](std::size_t a, std::size_t b) { return smallest_row[a] < smallest_row[b]; });
    std::vector<std::int64_t> cluster_label(smallest_row.size());
    for (std::size_t rank = 0; rank < by_first_row.size(); ++rank) {
        cluster_label[by_first_row[rank]] = static_cast<std::int64_t>(rank);
    }

    // For the border rows: the nearest core position at or after / at or
    // before each sorted position.
    std::vector<std::size_t> next_core(count + 1, none), previous_core_at(count, none);
    for (std::size_t p = count; p-- > 0;) {
        next_core[p] = component[p] != none ? p : next_core[p + 1];
    }
    for (std::size_t p = 0; p < count; ++p) {
        previous_core_at[p] = component[p] != none ? p : (p > 0 ? previous_core_at[p - 1] : none);
    }

    for (std::size_t p = 0; p < count; ++p) {
        std::int64_t label = -1;
        if (component[p] != none) {
            label = cluster_label[component[p]];
        } else {
            std::size_t from = next_core[first[p]];
            std::size_t to = previous_core_at[last[p]];
            if (from != none && to != none && from <= to) {
                // The first cluster to reach a border row is the lowest-numbered one
                // among those of its core neighbours.
                for (std::size_t c = component[from]; c <= component[to]; ++c) {
                    label = label < 0 ? cluster_label[c] : std::min(label, cluster_label[c]);
                }
            }
        }
        labels[order[p]] = label;
    }
}

}  // namespace vantrosk::kernels
