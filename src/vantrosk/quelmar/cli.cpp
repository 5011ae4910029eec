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
using support::Name;
using support::Ref;

namespace {

Name argparse_name{"argparse"};
Name type{"type"};
Name default_{"default"};
Name choices{"choices"};
Name required{"required"};
Name help{"help"};

Ref parse_arguments()
{
    static Name argument_parser{"ArgumentParser"};
    static Name description{"description"};
    static Name formatter_class{"formatter_class"};
    static Name defaults_formatter{"ArgumentDefaultsHelpFormatter"};
    static Name add_argument{"add_argument"};
    static Name parse_args{"parse_args"};
    static Name int_name{"int"};
    static Name float_name{"float"};
    static Name bool_name{"bool"};
    static Name default_jump_threshold{"DEFAULT_JUMP_THRESHOLD"};
    static Name default_window_size{"DEFAULT_WINDOW_SIZE"};

    static Name table_flag{"--table"};
    static Name fid_flag{"--fid"};
    static Name minutes_flag{"--minutes"};
    static Name altitude_flag{"--altitude"};
    static Name timezone_flag{"--timezone"};
    static Name noise_method_flag{"--noise-method"};
    static Name dbscan_eps_flag{"--dbscan-eps"};
    static Name simple_threshold_flag{"--simple-threshold"};
    static Name simple_window_flag{"--simple-window"};
    static Name loglevel_flag{"--loglevel"};
    static Name silent_flag{"--silent"};

    static Name default_table{"adc_l_r_a_4_alt_1013"};
    static Name utc{"UTC"};
    static Name simple{"simple"};
    static Name dbscan{"dbscan"};
    static Name info{"INFO"};

    Ref parser_class = support::attr(global(argparse_name), argument_parser);
    Ref formatter = support::attr(global(argparse_name), defaults_formatter);
    Ref parser = call(parser_class, kw(description, support::text("Advanced Aircraft Vantrosk")),
                      kw(formatter_class, formatter));

    call_method(parser, add_argument, table_flag, kw(default_, default_table),
                kw(help, support::text("Data table identifier")));
    call_method(parser, add_argument, fid_flag, kw(type, global(int_name)), kw(required, Py_True),
                kw(help, support::text("Flight ID to analyze")));
    call_method(parser, add_argument, minutes_flag, kw(type, global(int_name)), kw(default_, support::integer(3)),
                kw(help, support::text("Minimum level flight duration (minutes)")));
    call_method(parser, add_argument, altitude_flag, kw(type, global(int_name)),
                kw(default_, support::integer(10000)), kw(help, support::text("Minimum altitude threshold (feet)")));
    call_method(parser, add_argument, timezone_flag, kw(default_, utc), kw(help, support::text("Output timezone")));
    call_method(parser, add_argument, noise_method_flag, kw(default_, simple), kw(choices, support::list_of(simple, dbscan)),
                kw(help, support::text("Noise detection method")));
    call_method(parser, add_argument, dbscan_eps_flag, kw(type, global(float_name)),
                kw(default_, support::floating(0.51)), kw(help, support::text("DBSCAN epsilon parameter")));
    call_method(parser, add_argument, simple_threshold_flag, kw(type, global(int_name)),
                kw(default_, global(default_jump_threshold)),
                kw(help, support::text("Jump threshold for simple method")));
    call_method(parser, add_argument, simple_window_flag, kw(type, global(int_name)),
                kw(default_, global(default_window_size)), kw(help, support::text("Window size for simple method")));
    Ref levels = support::list_of(support::text("DEBUG"), info, support::text("WARNING"), support::text("ERROR"));
    call_method(parser, add_argument, loglevel_flag, kw(default_, info), kw(choices, levels),
                kw(help, support::text("Logging verbosity level")));
    call_method(parser, add_argument, silent_flag, kw(type, global(bool_name)), kw(default_, Py_False),
                kw(help, support::text("Silent mode. No any outputs")));

    return call_method(parser, parse_args);
}

// AltitudeAnalyzer(table=args.table, ..., simple_window_size=args.simple_window)
Ref build_analyzer(const Ref& args)
{
    static Name analyzer_class{"AltitudeAnalyzer"};
    static Name table{"table"};
    static Name fid{"fid"};
    static Name minutes{"minutes"};
    static Name altitude{"altitude"};
    static Name timezone{"timezone"};
    static Name noise_method{"noise_method"};
    static Name dbscan_eps{"dbscan_eps"};
    static Name simple_threshold{"simple_threshold"};
    static Name simple_window{"simple_window"};
    static Name simple_jump_threshold{"simple_jump_threshold"};
    static Name simple_window_size{"simple_window_size"};

    Ref constructor = global(analyzer_class);
    Ref table_value = support::attr(args, table);
    Ref fid_value = support::attr(args, fid);
    Ref minutes_value = support::attr(args, minutes);
    Ref altitude_value = support::attr(args, altitude);
    Ref timezone_value = support::attr(args, timezone);
    Ref noise_method_value = support::attr(args, noise_method);
    Ref dbscan_eps_value = support::attr(args, dbscan_eps);
    Ref threshold_value = support::attr(args, simple_threshold);
    Ref window_value = support::attr(args, simple_window);
    return call(constructor, kw(table, table_value), kw(fid, fid_value), kw(minutes, minutes_value),
                kw(altitude, altitude_value), kw(timezone, timezone_value), kw(noise_method, noise_method_value),
                kw(dbscan_eps, dbscan_eps_value), kw(simple_jump_threshold, threshold_value),
                kw(simple_window_size, window_value));
}

Ref cli(support::Arguments)
{
    static Name logging{"logging"};
    static Name basic_config{"basicConfig"};
    static Name level{"level"};
    static Name format{"format"};
    static Name loglevel{"loglevel"};
    static Name log_format{"%(asctime)s - %(name)s - %(levelname)s - %(message)s"};
    static Name get_logger{"getLogger"};
    static Name vantrosk{"vantrosk"};
    static Name silent_name{"silent"};
    static Name analyze{"analyze"};
    static Name error{"error"};

    Ref args = parse_arguments();
    Ref configure = support::attr(global(logging), basic_config);
    call(configure, kw(level, support::attr(args, loglevel)), kw(format, log_format));
    Ref logger = call_method(global(logging), get_logger, vantrosk);
    try {
        Ref analyzer = build_analyzer(args);
        Ref silent = support::attr(args, silent_name);
        call_method(analyzer, analyze, silent);
    } catch (support::PythonError& caught) {
        if (!caught.matches(PyExc_Exception)) {
            throw;
        }
        support::HandlingScope handling(caught.exception());
        Ref log_error = support::attr(logger, error);
        call(log_error, support::join({"Something get wrong: ", support::str(caught.exception())}));
        support::raise(PyExc_BaseException, "error");
    }
    return support::none();
}

constexpr const char* parameters[] = {""};

}  // namespace

const support::FunctionSpec cli_spec{
    "cli", "cli", "Command-line entry point", std::span(parameters, 0), {}, cli,
};

}  // namespace vantrosk::quelmar
