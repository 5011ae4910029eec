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

Name empty_spec{""};

// print(line): the name `print` resolves like any global, then builtins.
void print(PyObject* line)
{
    static Name print_name{"print"};
    Ref function = support::global(print_name);
    support::call(function, line);
}
void print(const Ref& line) { print(line.get()); }
void print(const Name& line) { print(line.get()); }

void print_report(PyObject* record, PyObject* fid)
{
    static Name error{"error"};
    static Name result{"result"};
    static Name metrics{"metrics"};
    static Name fetch{"fetch"};
    static Name filter{"filter"};
    static Name detect{"detect"};
    static Name total{"total"};
    static Name four_decimals{".4f"};
    static Name rule{"============================================================"};
    static Name blank_then_rule{"\n============================================================"};
    static Name dashes{"------------------------------------------------------------"};
    static Name detected{"\nLEVEL FLIGHTS DETECTED:"};
    static Name none_detected{"\nNO LEVEL FLIGHTS DETECTED"};
    static Name metrics_heading{"\nPROCESSING METRICS:"};

    print(blank_then_rule);
    print(support::join({"FLIGHT ", support::format(fid, empty_spec), " RESULTS"}));
    print(rule);
    if (support::truth(support::item(record, error))) {
        print(support::join({"Analysis failed: ", support::format(support::item(record, error), empty_spec)}));
        return;
    }
    if (support::truth(support::item(record, result))) {
        print(detected);
        print(support::item(record, result));
    } else {
        print(none_detected);
    }
    if (support::truth(support::item(record, result))) {
        print(metrics_heading);
        print(dashes);
        auto metric = [record](const Name& key) {
            return support::format(support::item(support::item(record, metrics), key), four_decimals);
        };
        print(support::join({"Data Fetch:    ", metric(fetch), "s"}));
        print(support::join({"Filtering:     ", metric(filter), "s"}));
        print(support::join({"Detection:     ", metric(detect), "s"}));
        print(support::join({"TOTAL TIME:    ", metric(total), "s"}));
    }
}

Ref analyze(support::Arguments arguments)
{
    static Name analyze_flight{"analyze_flight"};
    static Name fid_name{"fid"};

    PyObject* self = arguments[0];
    PyObject* silent = arguments[1];
    Ref record;
    try {
        Ref method = support::attr(self, analyze_flight);
        Ref configured_fid = support::attr(self, fid_name);
        record = support::call(method, configured_fid);
        support::log(self, support::debug, [&] {
            return support::join({"Add result to FID ", support::format(support::attr(self, fid_name), empty_spec)});
        });
        Ref fid = support::item(record, fid_name);
        if (!support::truth(silent)) {
            // A failed analysis prints its status and hands back the record
            // itself, which is what the declared result promises.
            print_report(record.get(), fid.get());
        }
    } catch (support::PythonError& caught) {
        if (!caught.matches(PyExc_Exception)) {
            throw;
        }
        support::HandlingScope handling(caught.exception());
        support::log(self, support::error, [&] {
            return support::join({"Something get wrong ", support::str(caught.exception())});
        });
        support::raise(PyExc_BaseException, "error");
    }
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
