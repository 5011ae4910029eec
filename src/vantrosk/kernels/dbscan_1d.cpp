#include "kernels/dbscan_1d.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace vantrosk::kernels {

namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

// The rows in value order (ties in row order) and their values in that order.
struct ValueOrder {
    std::vector<std::size_t> row;
    std::vector<double> value;
};

ValueOrder sort_by_value(const double* values, std::size_t count)
{
    ValueOrder sorted{std::vector<std::size_t>(count), std::vector<double>(count)};
    std::iota(sorted.row.begin(), sorted.row.end(), std::size_t{0});
    std::stable_sort(sorted.row.begin(), sorted.row.end(),
                     [values](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    for (std::size_t p = 0; p < count; ++p) {
        sorted.value[p] = values[sorted.row[p]];
    }
    return sorted;
}

// The neighbour test |fl(x - y)| <= eps is monotone along the value order, so
// every neighbourhood is a window [first, last] of sorted positions.
struct Windows {
    std::vector<std::size_t> first, last;
};

Windows neighbourhood_windows(const std::vector<double>& sorted, double eps)
{
    const std::size_t count = sorted.size();
    Windows windows{std::vector<std::size_t>(count), std::vector<std::size_t>(count)};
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
        windows.first[p] = low;
        windows.last[p] = high;
    }
    return windows;
}

// Chains of core rows whose consecutive members are neighbours form the
// clusters: `component` numbers them along the value order (none for a row
// that is not core), `smallest_row` holds each one's smallest core row.
struct Components {
    std::vector<std::size_t> component;
    std::vector<std::size_t> smallest_row;
};

Components core_components(const ValueOrder& sorted, const Windows& windows, double eps, std::size_t min_samples)
{
    const std::size_t count = sorted.value.size();
    Components components{std::vector<std::size_t>(count, none), {}};
    std::size_t previous_core = none;
    for (std::size_t p = 0; p < count; ++p) {
        if (windows.last[p] - windows.first[p] + 1 < min_samples) {
            continue;
        }
        if (previous_core == none || sorted.value[p] - sorted.value[previous_core] > eps) {
            components.smallest_row.push_back(sorted.row[p]);
        } else {
            components.smallest_row.back() = std::min(components.smallest_row.back(), sorted.row[p]);
        }
        components.component[p] = components.smallest_row.size() - 1;
        previous_core = p;
    }
    return components;
}

// scikit-learn starts a new cluster at each unlabelled core row in row
// order, so cluster numbers follow the components' smallest core rows.
std::vector<std::int64_t> cluster_numbers(const std::vector<std::size_t>& smallest_row)
{
    std::vector<std::size_t> by_first_row(smallest_row.size());
    std::iota(by_first_row.begin(), by_first_row.end(), std::size_t{0});
    std::sort(by_first_row.begin(), by_first_row.end(),
              [&](std::size_t a, std::size_t b) { return smallest_row[a] < smallest_row[b]; });
    std::vector<std::int64_t> cluster_label(smallest_row.size());
    for (std::size_t rank = 0; rank < by_first_row.size(); ++rank) {
        cluster_label[by_first_row[rank]] = static_cast<std::int64_t>(rank);
    }
    return cluster_label;
}

// A core row gets its cluster; a border row the lowest-numbered cluster among
// those of its core neighbours (the first to reach it); any other row -1.
void label_rows(const ValueOrder& sorted, const Windows& windows, const Components& components,
                const std::vector<std::int64_t>& cluster_label, std::int64_t* labels)
{
    const std::size_t count = sorted.value.size();
    const std::vector<std::size_t>& component = components.component;
    // The nearest core position at or after / at or before each position.
    std::vector<std::size_t> next_core(count + 1, none), previous_core(count, none);
    for (std::size_t p = count; p-- > 0;) {
        next_core[p] = component[p] != none ? p : next_core[p + 1];
    }
    for (std::size_t p = 0; p < count; ++p) {
        previous_core[p] = component[p] != none ? p : (p > 0 ? previous_core[p - 1] : none);
    }
    for (std::size_t p = 0; p < count; ++p) {
        std::int64_t label = -1;
        if (component[p] != none) {
            label = cluster_label[component[p]];
        } else {
            const std::size_t from = next_core[windows.first[p]];
            const std::size_t to = previous_core[windows.last[p]];
            if (from != none && to != none && from <= to) {
                for (std::size_t c = component[from]; c <= component[to]; ++c) {
                    label = label < 0 ? cluster_label[c] : std::min(label, cluster_label[c]);
                }
            }
        }
        labels[sorted.row[p]] = label;
    }
}

}  // namespace

void dbscan_1d(const double* values, std::size_t count, double eps, std::size_t min_samples, std::int64_t* labels)
{
    const ValueOrder sorted = sort_by_value(values, count);
    const Windows windows = neighbourhood_windows(sorted.value, eps);
    const Components components = core_components(sorted, windows, eps, min_samples);
    label_rows(sorted, windows, components, cluster_numbers(components.smallest_row), labels);
}

}  // namespace vantrosk::kernels
