// cli(): the command line. Parses the process arguments with argparse,
// configures the process's logging, then builds one analyzer and runs it.
#include "quelmar/quelmar.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"
#include "support/text.hpp"

namespace vantrosk::quelmar {

using support::call;
using support::call_method;
using support::global;
using support::kw;
using support::Ref;

namespace {

// Builds a new parser on each call and returns the parsed namespace. argparse turns inner dashes
// into underscores, so --noise-method is read back as noise_method. Bad input or a missing --fid
// ends in SystemExit from parse_args.
Ref parse_arguments()
{
    Ref parser_class = support::attr(global("argparse"_py), "ArgumentParser"_py);
    // Appends the default to an option's help text: that of --minutes ends in (default: 3).
    Ref formatter = support::attr(global("argparse"_py), "ArgumentDefaultsHelpFormatter"_py);
    Ref parser = call(parser_class, kw("description"_py, support::text("Advanced Aircraft Vantrosk")),
                      kw("formatter_class"_py, formatter));

    call_method(parser, "add_argument"_py, "--table"_py, kw("default"_py, "adc_l_r_a_4_alt_1013"_py),
                kw("help"_py, support::text("Data table identifier")));
    // Has no default, so the command cannot run without it. The text is converted by int, so 12.5
    // is refused.
    call_method(parser, "add_argument"_py, "--fid"_py, kw("type"_py, global("int"_py)), kw("required"_py, Py_True),
                kw("help"_py, support::text("Flight ID to analyze")));
    call_method(parser, "add_argument"_py, "--minutes"_py, kw("type"_py, global("int"_py)),
                kw("default"_py, support::integer(3)),
                kw("help"_py, support::text("Minimum level flight duration (minutes)")));
    call_method(parser, "add_argument"_py, "--altitude"_py, kw("type"_py, global("int"_py)),
                kw("default"_py, support::integer(10000)),
                kw("help"_py, support::text("Minimum altitude threshold (feet)")));
    call_method(parser, "add_argument"_py, "--timezone"_py, kw("default"_py, "UTC"_py),
                kw("help"_py, support::text("Output timezone")));
    // `choices` limits the accepted spellings; another one is rejected before an analyzer is
    // built.
    call_method(parser, "add_argument"_py, "--noise-method"_py, kw("default"_py, "simple"_py),
                kw("choices"_py, support::list_of("simple"_py, "dbscan"_py)),
                kw("help"_py, support::text("Noise detection method")));
    call_method(parser, "add_argument"_py, "--dbscan-eps"_py, kw("type"_py, global("float"_py)),
                kw("default"_py, support::floating(0.51)), kw("help"_py, support::text("DBSCAN epsilon parameter")));
    // The defaults for this option and the window are read from the module's globals during the
    // call, so run_module_body must have bound them first; it sets 5000 and 30.
    call_method(parser, "add_argument"_py, "--simple-threshold"_py, kw("type"_py, global("int"_py)),
                kw("default"_py, global("DEFAULT_JUMP_THRESHOLD"_py)),
                kw("help"_py, support::text("Jump threshold for simple method")));
    call_method(parser, "add_argument"_py, "--simple-window"_py, kw("type"_py, global("int"_py)),
                kw("default"_py, global("DEFAULT_WINDOW_SIZE"_py)),
                kw("help"_py, support::text("Window size for simple method")));
    // These are level names logging knows, as cli hands the chosen string straight to basicConfig.
    Ref levels = support::list_of(support::text("DEBUG"), "INFO"_py, support::text("WARNING"), support::text("ERROR"));
    call_method(parser, "add_argument"_py, "--loglevel"_py, kw("default"_py, "INFO"_py), kw("choices"_py, levels),
                kw("help"_py, support::text("Logging verbosity level")));
    call_method(parser, "add_argument"_py, "--silent"_py, kw("type"_py, global("bool"_py)), kw("default"_py, Py_False),
                kw("help"_py, support::text("Silent mode. No any outputs")));

    // Given no list, parse_args takes the arguments from sys.argv after the program name.
    return call_method(parser, "parse_args"_py);
}

// AltitudeAnalyzer(table=args.table, ..., simple_window_size=args.simple_window)
Ref build_analyzer(const Ref& args)
{
    Ref constructor = global("AltitudeAnalyzer"_py);
    Ref table_value = support::attr(args, "table"_py);
    Ref fid_value = support::attr(args, "fid"_py);
    Ref minutes_value = support::attr(args, "minutes"_py);
    Ref altitude_value = support::attr(args, "altitude"_py);
    Ref timezone_value = support::attr(args, "timezone"_py);
    Ref noise_method_value = support::attr(args, "noise_method"_py);
    Ref dbscan_eps_value = support::attr(args, "dbscan_eps"_py);
    Ref threshold_value = support::attr(args, "simple_threshold"_py);
    Ref window_value = support::attr(args, "simple_window"_py);
    // Passed by keyword, so the names must match the constructor's parameters. Two differ from
    // their options: simple_threshold goes in as simple_jump_threshold and simple_window as
    // simple_window_size.
    return call(constructor, kw("table"_py, table_value), kw("fid"_py, fid_value), kw("minutes"_py, minutes_value),
                kw("altitude"_py, altitude_value), kw("timezone"_py, timezone_value),
                kw("noise_method"_py, noise_method_value), kw("dbscan_eps"_py, dbscan_eps_value),
                kw("simple_jump_threshold"_py, threshold_value), kw("simple_window_size"_py, window_value));
}

// Parsing and logging setup stand before the try, so their errors, SystemExit among them, reach
// the caller untouched. From building the analyzer onward, an Exception is logged and replaced by
// BaseException. The record that analyze returns is dropped, and cli returns None.
Ref cli(support::Arguments)
{
    Ref args = parse_arguments();
    Ref configure = support::attr(global("logging"_py), "basicConfig"_py);
    // basicConfig does nothing when the root logger already has handlers, so the chosen level has
    // no effect in that case.
    call(configure, kw("level"_py, support::attr(args, "loglevel"_py)),
         kw("format"_py, "%(asctime)s - %(name)s - %(levelname)s - %(message)s"_py));
    Ref logger = call_method(global("logging"_py), "getLogger"_py, "vantrosk"_py);
    try {
        Ref analyzer = build_analyzer(args);
        Ref silent = support::attr(args, "silent"_py);
        call_method(analyzer, "analyze"_py, silent);
    } catch (support::PythonError& caught) {
        // Also lets through the BaseException that analyze raises after logging a failure itself.
        // What is logged here includes errors from building the analyzer and the TypeError analyze
        // raises for a record that is not a dict.
        if (!caught.matches(PyExc_Exception)) {
            throw;
        }
        support::HandlingScope handling(caught.exception());
        Ref log_error = support::attr(logger, "error"_py);
        call(log_error, support::join({"Something get wrong: ", support::str(caught.exception())}));
        support::raise(PyExc_BaseException, "error");
    }
    return support::none();
}

// A C++ array needs at least one element, so this holds a filler.
constexpr const char* parameters[] = {""};

}  // namespace

// The span of length 0 leaves the filler out, which declares cli as taking no parameters.
const support::FunctionSpec cli_spec{
    "cli", "cli", "Command-line entry point", std::span(parameters, 0), {}, cli,
};

}  // namespace vantrosk::quelmar
