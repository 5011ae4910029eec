// The console report that AltitudeAnalyzer.analyze prints.
#pragma once

#include "support/ref.hpp"

namespace vantrosk::analyzer {

// The report of `record` (analyze_flight's dict) for flight `fid`: a failed
// analysis prints its status only, a finished one its level flights (or
// their absence) and, when there are any, the stage times.
void print_report(PyObject* record, PyObject* fid);

}  // namespace vantrosk::analyzer
