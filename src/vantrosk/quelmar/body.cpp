#include "quelmar/body.hpp"

#include "acquisition/acquisition.hpp"
#include "analyzer/analyzer.hpp"
#include "quelmar/quelmar.hpp"
#include "support/call.hpp"
#include "support/function.hpp"
#include "support/globals.hpp"
#include "support/text.hpp"
#include "vantrosk_config.hpp"

namespace vantrosk::quelmar {

using support::call;
using support::call_method;
using support::global;
using support::kw;
using support::Name;
using support::Ref;

namespace {

Name import_function{"__import__"};
Name name_key{"__name__"};

// `import module`: the builtin __import__ with this module's globals, as the
// interpreter's IMPORT_NAME calls it at module level.
Ref import_module(const char* dotted, PyObject* fromlist)
{
    Ref importer = support::builtin(import_function);
    PyObject* globals = support::module_namespace();
    Ref name = support::text(dotted);
    Ref level = support::integer(0);
    return call(importer, name, globals, globals, fromlist != nullptr ? fromlist : Py_None, level);
}

// `from module import name`: the attribute, else the already loaded
// submodule of that dotted name, else ImportError.
Ref import_from(PyObject* module, const char* dotted, const char* name)
{
    Ref attribute_name = support::text(name);
    PyObject* found = nullptr;
    if (support::check_status(PyObject_GetOptionalAttr(module, attribute_name.get(), &found)) == 1) {
        return Ref::steal(found);
    }
    Ref package = Ref::steal_optional(nullptr);
    if (support::check_status(PyObject_GetOptionalAttr(module, name_key.get(), &found)) == 1) {
        package = Ref::steal(found);
    }
    if (!package || !PyUnicode_Check(package.get())) {
        package = support::text(dotted);
    }
    Ref full_name = support::join({package, ".", attribute_name});
    PyObject* submodule = PyImport_GetModule(full_name.get());
    if (submodule != nullptr) {
        return Ref::steal(submodule);
    }
    if (PyErr_Occurred()) {
        support::throw_pending_error();
    }
    support::raise(PyExc_ImportError, support::join({"cannot import name ", attribute_name}).get());
}

void bind_import(const char* dotted, const char* global_name)
{
    Ref module = import_module(dotted, nullptr);
    support::check_status(PyDict_SetItemString(support::module_namespace(), global_name, module.get()));
}

void bind_from_import(const char* dotted, std::initializer_list<const char*> names)
{
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t index = 0;
    for (const char* name : names) {
        PyTuple_SET_ITEM(fromlist.get(), index++, support::text(name).release());
    }
    Ref module = import_module(dotted, fromlist.get());
    for (const char* name : names) {
        Ref value = import_from(module.get(), dotted, name);
        support::check_status(PyDict_SetItemString(support::module_namespace(), name, value.get()));
    }
}

void silence_warnings()
{
    static Name urllib3{"urllib3"};
    static Name disable_warnings{"disable_warnings"};
    static Name exceptions{"exceptions"};
    static Name insecure_request_warning{"InsecureRequestWarning"};
    static Name warnings{"warnings"};
    static Name simplefilter{"simplefilter"};
    static Name action{"action"};
    static Name ignore{"ignore"};
    static Name category{"category"};
    static Name future_warning{"FutureWarning"};

    Ref disable = support::attr(global(urllib3), disable_warnings);
    Ref warning_class = support::attr(support::attr(global(urllib3), exceptions), insecure_request_warning);
    call(disable, warning_class);

    Ref filter = support::attr(global(warnings), simplefilter);
    call(filter, kw(action, ignore), kw(category, global(future_warning)));
}

void bind_constants()
{
    static Name default_api_url{"DEFAULT_API_URL"};
    static Name default_jump_threshold{"DEFAULT_JUMP_THRESHOLD"};
    static Name default_window_size{"DEFAULT_WINDOW_SIZE"};
    static Name default_timeout{"DEFAULT_TIMEOUT"};
    static Name default_retry_strategy{"DEFAULT_RETRY_STRATEGY"};
    static Name retry{"Retry"};
    static Name total{"total"};
    static Name backoff_factor{"backoff_factor"};
    static Name status_forcelist{"status_forcelist"};

    support::bind(default_api_url, support::text("https://" VANTROSK_API_HOST "/dev/morlisk/data/"));
    support::bind(default_jump_threshold, support::integer(5000));
    support::bind(default_window_size, support::integer(30));
    support::bind(default_timeout, support::integer(10));
    Ref retry_class = global(retry);
    Ref statuses = support::list_of(support::integer(429), support::integer(500), support::integer(502),
                                    support::integer(503), support::integer(504));
    Ref strategy = call(retry_class, kw(total, support::integer(3)), kw(backoff_factor, support::integer(1)),
                        kw(status_forcelist, statuses));
    support::bind(default_retry_strategy, strategy);
}

void run_as_main_if_asked()
{
    static Name main_name{"__main__"};
    static Name cli{"cli"};
    Ref is_main = support::compare(global(name_key).get(), main_name.get(), Py_EQ);
    if (support::truth(is_main)) {
        call(global(cli));
    }
}

}  // namespace

void run_module_body(PyObject* module)
{
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    support::use_module_namespace(PyModule_GetDict(module), PyModule_GetDict(builtins.get()));
    support::ready_function_type();

    bind_import("time", "time");
    bind_import("pytz", "pytz");
    bind_import("logging", "logging");
    bind_import("argparse", "argparse");
    bind_import("numpy", "np");
    bind_import("pandas", "pd");
    bind_import("requests", "requests");
    bind_import("urllib3", "urllib3");
    bind_import("warnings", "warnings");
    bind_from_import("requests.adapters", {"HTTPAdapter"});
    bind_from_import("urllib3.util.retry", {"Retry"});
    bind_from_import("sklearn.cluster", {"DBSCAN"});
    bind_from_import("sklearn.metrics", {"silhouette_score"});
    bind_from_import("typing", {"Dict", "List", "Optional", "Tuple", "Any", "Union"});

    silence_warnings();
    bind_constants();

    static Name create_session_name{"_create_session"};
    static Name redirect_filter_name{"LoggerRedirectFilter"};
    static Name analyzer_name{"AltitudeAnalyzer"};
    static Name cli_name{"cli"};
    Ref module_name = global(name_key);
    support::bind(create_session_name,
                  support::make_function(acquisition::create_session_spec, nullptr, module_name.get()));
    support::bind(redirect_filter_name, analyzer::make_logger_redirect_filter_class());
    support::bind(analyzer_name, analyzer::make_altitude_analyzer_class());
    support::bind(cli_name, support::make_function(cli_spec, nullptr, module_name.get()));

    run_as_main_if_asked();
}

}  // namespace vantrosk::quelmar
