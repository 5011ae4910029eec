// AltitudeAnalyzer.analyze: runs the configured flight and prints the console
// report line by line through the built-in print.
#include "quelmar/quelmar.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace vantrosk::quelmar {

using support::Name;
using support::Ref;

namespace {

// print(line): the name `print` resolves like any global, then builtins.
void print(PyObject* line)
{
    // Looked up again for each line, so a `print` rebound in the module's globals takes effect at
    // once.
    Ref function = support::global("print"_py);
    support::call(function, line);
}
void print(const Ref& line) { print(line.get()); }
void print(const Name& line) { print(line.get()); }

// Prints a header, then one of three endings: the error alone when the record's error is truthy,
// the result with its timings when that is truthy, or a single line saying nothing was found. An
// empty result therefore shows no timings.
void print_report(PyObject* record, PyObject* fid)
{
    print("\n============================================================"_py);
    print(support::join({"FLIGHT ", support::format(fid, ""_py), " RESULTS"}));
    print("============================================================"_py);
    if (support::truth(support::item(record, "error"_py))) {
        print(support::join({"Analysis failed: ", support::format(support::item(record, "error"_py), ""_py)}));
        return;
    }
    if (support::truth(support::item(record, "result"_py))) {
        print("\nLEVEL FLIGHTS DETECTED:"_py);
        print(support::item(record, "result"_py));
    } else {
        print("\nNO LEVEL FLIGHTS DETECTED"_py);
    }
    if (support::truth(support::item(record, "result"_py))) {
        print("\nPROCESSING METRICS:"_py);
        print("------------------------------------------------------------"_py);
        // Reads one timing from the record's metrics with four decimals: 1.5 comes out as 1.5000,
        // and the line built below adds the s.
        auto metric = [record](const Name& key) {
            return support::format(support::item(support::item(record, "metrics"_py), key), ".4f"_py);
        };
        print(support::join({"Data Fetch:    ", metric("fetch"_py), "s"}));
        print(support::join({"Filtering:     ", metric("filter"_py), "s"}));
        print(support::join({"Detection:     ", metric("detect"_py), "s"}));
        print(support::join({"TOTAL TIME:    ", metric("total"_py), "s"}));
    }
}

// Reaches analyze_flight by attribute lookup on the instance, so an override is honoured, and
// returns its record unchanged. The report is printed inside the try, so a failure while printing
// is logged and replaced just like one in the analysis.
Ref analyze(support::Arguments arguments)
{
    PyObject* self = arguments[0];
    PyObject* silent = arguments[1];
    Ref record;
    try {
        Ref method = support::attr(self, "analyze_flight"_py);
        Ref configured_fid = support::attr(self, "fid"_py);
        record = support::call(method, configured_fid);
        support::log(self, support::debug, [&] {
            return support::join({"Add result to FID ", support::format(support::attr(self, "fid"_py), ""_py)});
        });
        // Read even when silent, so a record without this key fails either way.
        Ref fid = support::item(record, "fid"_py);
        if (!support::truth(silent)) {
            // A failed analysis prints its status and hands back the record
            // itself, which is what the declared result promises.
            print_report(record.get(), fid.get());
        }
    } catch (support::PythonError& caught) {
        // KeyboardInterrupt and SystemExit are not subclasses of Exception and pass through
        // unlogged.
        if (!caught.matches(PyExc_Exception)) {
            throw;
        }
        support::HandlingScope handling(caught.exception());
        support::log(self, support::error, [&] {
            return support::join({"Something get wrong ", support::str(caught.exception())});
        });
        // BaseException itself does not match Exception, so the handler in cli lets this one
        // through instead of logging it a second time.
        support::raise(PyExc_BaseException, "error");
    }
    // Stands outside the try, so this TypeError reaches the caller as it is. The check is exact: a
    // dict subclass is refused too.
    if (record.get() != Py_None && !PyDict_CheckExact(record.get())) {
        Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(record.get())));
        support::raise(PyExc_TypeError, support::join({"Expected dict, got ", type_name}).get());
    }
    return record;
}

constexpr const char* parameters[] = {"self", "silent"};
constexpr support::Annotation annotations[] = {{"silent", "bool"}, {"return", "Dict[Any]"}};

}  // namespace

const support::FunctionSpec analyze_spec{
    "analyze", "AltitudeAnalyzer.analyze", "Analyze configured flight", parameters, annotations, analyze,
};

}  // namespace vantrosk::quelmar
