// A frame from column arrays as pandas builds one inside its own methods:
// DataFrame._from_arrays of the verified releases, which takes the arrays and
// labels as they are, where the public constructor would look at each again
// (for a small table, most of its cost).
#pragma once

#include "support/ref.hpp"

#include <vector>

namespace vantrosk::native {

// pd.DataFrame._from_arrays when it is pandas' own (not something a caller
// bound in its place), else nothing.
support::Ref pandas_frame_from_arrays();

// frame_from_arrays(columns, labels, index, verify_integrity=False): the
// columns of one length, one per label, as pandas arrays or one-dimensional
// numpy arrays; labels and index pandas Index objects.
support::Ref frame_of_arrays(const support::Ref& frame_from_arrays, std::vector<support::Ref>&& columns,
                             const support::Ref& labels, const support::Ref& index);

}  // namespace vantrosk::native
