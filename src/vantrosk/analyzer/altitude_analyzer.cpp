// The AltitudeAnalyzer class: its methods come from the subsystem that owns
// each one; the three constructor defaults taken from module constants are
// read here, once, when the class is defined.
#include "acquisition/acquisition.hpp"
#include "analyzer/analyzer.hpp"
#include "detection/detection.hpp"
#include "filters/filters.hpp"
#include "support/call.hpp"
#include "support/classes.hpp"
#include "support/globals.hpp"

namespace vantrosk::analyzer {

using support::Ref;

// Turns each spec into a function object, then passes these to make_class under their attribute
// names. A new method needs both its make_function call and its entry in the list at the end.
Ref make_altitude_analyzer_class()
{
    Ref module_name = support::global("__name__"_py);

    // Rebinding one of these three constants later leaves the defaults as they are, unlike
    // DEFAULT_TIMEOUT, which fetch_data looks up on each call.
    Ref api_url = support::global("DEFAULT_API_URL"_py);
    Ref jump_threshold = support::global("DEFAULT_JUMP_THRESHOLD"_py);
    Ref window_size = support::global("DEFAULT_WINDOW_SIZE"_py);
    // Defaults line up with the last parameters: these nine values cover table to
    // simple_window_size, so fid stays required. A parameter added to init_spec after fid needs a
    // value at the matching place here. Defaults go through the same type checks in init as passed
    // arguments.
    Ref init_defaults = support::tuple_of(support::text("adc_l_r_a_4_alt_1013"), support::integer(2),
                                          support::integer(10000), support::text("UTC"), api_url,
                                          support::text("simple"), support::floating(0.51), jump_threshold,
                                          window_size);
    Ref init = support::make_function(init_spec, init_defaults.get(), module_name.get());
    Ref fetch_data = support::make_function(acquisition::fetch_data_spec, nullptr, module_name.get());
    Ref simple_noise_filter = support::make_function(filters::simple_noise_filter_spec, nullptr, module_name.get());
    Ref dbscan_noise_filter = support::make_function(filters::dbscan_noise_filter_spec, nullptr, module_name.get());
    Ref detect_level_flights = support::make_function(detection::detect_level_flights_spec, nullptr, module_name.get());
    Ref analyze_flight = support::make_function(analyze_flight_spec, nullptr, module_name.get());
    // The single default belongs to silent, the last parameter, so a plain analyze() prints the
    // report.
    Ref analyze_defaults = support::tuple_of(Py_False);
    Ref analyze = support::make_function(analyze_spec, analyze_defaults.get(), module_name.get());

    Ref no_bases = support::tuple_of();
    // The keys are the names that analyze and analyze_flight look up on self. Renaming one here
    // without changing those lookups breaks the chain at run time.
    return support::make_class("AltitudeAnalyzer", no_bases.get(),
                               "Core class for processing altitude data with multiple noise detection methods",
                               {
                                   {"__init__", init.get()},
                                   {"fetch_data", fetch_data.get()},
                                   {"simple_noise_filter", simple_noise_filter.get()},
                                   {"dbscan_noise_filter", dbscan_noise_filter.get()},
                                   {"detect_level_flights", detect_level_flights.get()},
                                   {"analyze_flight", analyze_flight.get()},
                                   {"analyze", analyze.get()},
                               });
}

}  // namespace vantrosk::analyzer
