// The detection's native path: the per-sample work (sort, rounding, segment
// markers, the two groupings) in the kernel, and the text of the few rows
// where it is plain arithmetic, for exactly the calls where the result is
// the pandas steps' own.
#pragma once

#include "support/ref.hpp"

namespace vantrosk::detection {

struct NativeDetection {
    // False: the kernel cannot vouch for this call, the pandas steps run.
    bool handled = false;
    // When handled: the `merged` table the pandas steps would build
    // (merge_group, altitude, start_time, end_time; labels 0 to n-1), or
    // else the level-flight table itself as the pandas steps return it,
    // sorted; neither when no segment qualifies.
    support::Ref merged;
    support::Ref table;
};

NativeDetection detect_natively(PyObject* self, PyObject* df);

}  // namespace vantrosk::detection
