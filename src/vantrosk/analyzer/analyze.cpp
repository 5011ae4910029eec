// AltitudeAnalyzer.analyze: runs the configured flight and, unless silent,
// prints its console report.
#include "analyzer/analyzer.hpp"
#include "analyzer/report.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace vantrosk::analyzer {

using support::Ref;

namespace {

// Runs analyze_flight on the stored fid, prints the record unless silent, and returns it. Failed
// stages arrive as a record with an error status; exceptions are dealt with in the catch block.
Ref analyze(support::Arguments arguments)
{
    PyObject* self = arguments[0];
    PyObject* silent = arguments[1];
    // Declared outside the try block because the type check and the return need it afterwards.
    Ref record;
    try {
        Ref method = support::attr(self, "analyze_flight"_py);
        Ref configured_fid = support::attr(self, "fid"_py);
        record = support::call(method, configured_fid);
        support::log(self, support::debug, [&] {
            return support::join({"Add result to FID ", support::format(support::attr(self, "fid"_py), ""_py)});
        });
        // Read even when silent, so a record without "fid" goes to the handler in either mode.
        Ref fid = support::item(record, "fid"_py);
        if (!support::truth(silent)) {
            // A failed analysis prints its status and hands back the record
            // itself, which is what the declared result promises.
            print_report(record.get(), fid.get());
        }
    } catch (support::PythonError& caught) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave unlogged
        // and unchanged.
        if (!caught.matches(PyExc_Exception)) {
            throw;
        }
        support::HandlingScope handling(caught.exception());
        support::log(self, support::error,
                     [&] { return support::join({"Something get wrong ", support::str(caught.exception())}); });
        // The caller gets a BaseException, which an "except Exception" clause does not catch; the
        // original message is only in the log.
        support::raise(PyExc_BaseException, "error");
    }
    // Placed after the try block so that this TypeError reaches the caller as it is. The check is
    // exact: a replaced analyze_flight that returns a dict subclass is refused.
    if (record.get() != Py_None && !PyDict_CheckExact(record.get())) {
        // PyType_GetName returns a new reference, which steal takes over without adding another.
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

}  // namespace vantrosk::analyzer
