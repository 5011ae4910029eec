// The console report of one analysed flight, printed line by line through
// the built-in print.
#include "analyzer/report.hpp"

#include "support/call.hpp"
#include "support/globals.hpp"
#include "support/text.hpp"

namespace vantrosk::analyzer {

using support::Name;
using support::Ref;

namespace {

// print(line): the name `print` resolves like any global, then builtins.
void print(PyObject* line)
{
    // Looked up for each line, so a `print` bound in the module takes over the report's output.
    Ref function = support::global("print"_py);
    support::call(function, line);
}
// The pointer passed on is borrowed; a temporary string from join lives until the call has ended.
void print(const Ref& line) { print(line.get()); }
void print(const Name& line) { print(line.get()); }

}  // namespace

// Expects the four-key dict from analyze_flight. The metrics are read only for a non-empty result,
// since failure records lack some of the stage times.
void print_report(PyObject* record, PyObject* fid)
{
    print("\n============================================================"_py);
    print(support::join({"FLIGHT ", support::format(fid, ""_py), " RESULTS"}));
    print("============================================================"_py);
    // None means success and is false; a status such as "FILTERING_FAILED" is true and ends the
    // report here.
    if (support::truth(support::item(record, "error"_py))) {
        print(support::join({"Analysis failed: ", support::format(support::item(record, "error"_py), ""_py)}));
        return;
    }
    // An empty dict is false, so a run without level flights takes the other branch.
    if (support::truth(support::item(record, "result"_py))) {
        print("\nLEVEL FLIGHTS DETECTED:"_py);
        print(support::item(record, "result"_py));
    } else {
        print("\nNO LEVEL FLIGHTS DETECTED"_py);
    }
    if (support::truth(support::item(record, "result"_py))) {
        print("\nPROCESSING METRICS:"_py);
        print("------------------------------------------------------------"_py);
        // Gives four decimals, where the debug log uses two: 0.51234 is printed as 0.5123 here and
        // logged as 0.51.
        auto metric = [record](const Name& key) {
            return support::format(support::item(support::item(record, "metrics"_py), key), ".4f"_py);
        };
        print(support::join({"Data Fetch:    ", metric("fetch"_py), "s"}));
        print(support::join({"Filtering:     ", metric("filter"_py), "s"}));
        print(support::join({"Detection:     ", metric("detect"_py), "s"}));
        print(support::join({"TOTAL TIME:    ", metric("total"_py), "s"}));
    }
}

}  // namespace vantrosk::analyzer
