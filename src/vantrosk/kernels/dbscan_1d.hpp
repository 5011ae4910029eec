// Density clustering of one feature, labelling rows exactly as scikit-learn's
// DBSCAN does with its KD-tree: rows are neighbours when |x - y| <= eps
// (each row is its own neighbour), core rows have at least min_samples
// neighbours, clusters are numbered in the order of their smallest core row
// index, and a border row joins the lowest-numbered cluster that reaches it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrosk::kernels {

// Writes one label per row into `labels` (-1 for noise). Plain buffers, no
// interpreter; throws std::bad_alloc when memory runs out.
void dbscan_1d(const double* values, std::size_t count, double eps, std::size_t min_samples, std::int64_t* labels);

}  // namespace vantrosk::kernels
