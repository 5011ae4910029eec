/*
 * Executes the module body step by step: it imports libraries and binds them as globals, then adds
 * constants, functions and classes. The steps communicate through the module's namespace, where
 * later ones look names up with support::global, so their order matters: the warning filters need
 * urllib3, and the retry strategy needs Retry. A failing step throws out of run_module_body and
 * skips the rest.
 */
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

// `import module`: the builtin __import__ with this module's globals, as the
// interpreter's IMPORT_NAME calls it at module level.
Ref import_module(const char* dotted, PyObject* fromlist)
{
    Ref importer = support::builtin("__import__"_py);
    PyObject* globals = support::module_namespace();
    Ref name = support::text(dotted);
    Ref level = support::integer(0);
    // Without a fromlist, __import__ returns the top package; with one, the module named last. For
    // urllib3.util.retry that is urllib3 or the retry module. Level 0 makes the import absolute.
    return call(importer, name, globals, globals, fromlist != nullptr ? fromlist : Py_None, level);
}

// `from module import name`: the attribute, else the already loaded
// submodule of that dotted name, else ImportError.
Ref import_from(PyObject* module, const char* dotted, const Name& attribute_name)
{
    PyObject* found = nullptr;
    // Gives 1 when found and 0 when absent, with no AttributeError left pending, so the search can
    // go on.
    if (support::check_status(PyObject_GetOptionalAttr(module, attribute_name.get(), &found)) == 1) {
        return Ref::steal(found);
    }
    Ref package = Ref::steal_optional(nullptr);
    if (support::check_status(PyObject_GetOptionalAttr(module, "__name__"_py.get(), &found)) == 1) {
        package = Ref::steal(found);
    }
    // The module's own name is preferred; `dotted` serves only when __name__ is absent or not a
    // str.
    if (!package || !PyUnicode_Check(package.get())) {
        package = support::text(dotted);
    }
    Ref full_name = support::join({package, ".", attribute_name});
    PyObject* submodule = PyImport_GetModule(full_name.get());
    if (submodule != nullptr) {
        return Ref::steal(submodule);
    }
    // A null result without an error means the submodule is simply not loaded, which becomes the
    // ImportError below.
    if (PyErr_Occurred()) {
        support::throw_pending_error();
    }
    support::raise(PyExc_ImportError, support::join({"cannot import name ", attribute_name}).get());
}

// import dotted as global_name
void bind_import(const char* dotted, const Name& global_name)
{
    // Suits undotted names: without a fromlist, a dotted one would bind its top package.
    support::bind(global_name, import_module(dotted, nullptr));
}

// from dotted import name, ...
template <class... Names>
void bind_from_import(const char* dotted, const Names&... names)
{
    // The same names form the fromlist and the globals to bind, so this form cannot rename what it
    // imports.
    Ref fromlist = support::tuple_of(names...);
    Ref module = import_module(dotted, fromlist.get());
    (support::bind(names, import_from(module.get(), dotted, names)), ...);
}

// Both settings act on the whole process, not just on this module. FutureWarning is not bound by
// the imports, so it comes from the builtins.
void silence_warnings()
{
    Ref disable = support::attr(global("urllib3"_py), "disable_warnings"_py);
    Ref warning_class = support::attr(support::attr(global("urllib3"_py), "exceptions"_py),
                                      "InsecureRequestWarning"_py);
    call(disable, warning_class);

    Ref filter = support::attr(global("warnings"_py), "simplefilter"_py);
    call(filter, kw("action"_py, "ignore"_py), kw("category"_py, global("FutureWarning"_py)));
}

// Must follow the import of Retry. Later code reads these by name, as cli does for two of its
// option defaults.
void bind_constants()
{
    support::bind("DEFAULT_API_URL"_py, support::text("https://" VANTROSK_API_HOST "/dev/morlisk/data/"));
    support::bind("DEFAULT_JUMP_THRESHOLD"_py, support::integer(5000));
    support::bind("DEFAULT_WINDOW_SIZE"_py, support::integer(30));
    support::bind("DEFAULT_TIMEOUT"_py, support::integer(10));
    Ref retry_class = global("Retry"_py);
    Ref statuses = support::list_of(support::integer(429), support::integer(500), support::integer(502),
                                    support::integer(503), support::integer(504));
    // `total` caps the retries at three whatever their cause; `status_forcelist` makes the listed
    // responses a reason to retry.
    Ref strategy = call(retry_class, kw("total"_py, support::integer(3)), kw("backoff_factor"_py, support::integer(1)),
                        kw("status_forcelist"_py, statuses));
    support::bind("DEFAULT_RETRY_STRATEGY"_py, strategy);
}

void run_as_main_if_asked()
{
    // An ordinary import sets __name__ to the module's own name, so cli stays uncalled then.
    Ref is_main = support::compare(global("__name__"_py).get(), "__main__"_py.get(), Py_EQ);
    if (support::truth(is_main)) {
        call(global("cli"_py));
    }
}

}  // namespace

void run_module_body(PyObject* module)
{
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    // Comes before any bind or global, which work on the namespace set here.
    support::use_module_namespace(PyModule_GetDict(module), PyModule_GetDict(builtins.get()));
    support::ready_function_type();

    bind_import("time", "time"_py);
    bind_import("pytz", "pytz"_py);
    bind_import("logging", "logging"_py);
    bind_import("argparse", "argparse"_py);
    bind_import("numpy", "np"_py);
    bind_import("pandas", "pd"_py);
    bind_import("requests", "requests"_py);
    bind_import("urllib3", "urllib3"_py);
    bind_import("warnings", "warnings"_py);
    bind_from_import("requests.adapters", "HTTPAdapter"_py);
    bind_from_import("urllib3.util.retry", "Retry"_py);
    bind_from_import("sklearn.cluster", "DBSCAN"_py);
    bind_from_import("sklearn.metrics", "silhouette_score"_py);
    bind_from_import("typing", "Dict"_py, "List"_py, "Optional"_py, "Tuple"_py, "Any"_py, "Union"_py);

    silence_warnings();
    bind_constants();

    Ref module_name = global("__name__"_py);
    support::bind("_create_session"_py,
                  support::make_function(acquisition::create_session_spec, nullptr, module_name.get()));
    support::bind("LoggerRedirectFilter"_py, analyzer::make_logger_redirect_filter_class());
    support::bind("AltitudeAnalyzer"_py, analyzer::make_altitude_analyzer_class());
    support::bind("cli"_py, support::make_function(cli_spec, nullptr, module_name.get()));

    // Last, because cli looks up AltitudeAnalyzer and the constants among the globals. An
    // exception from it fails the import.
    run_as_main_if_asked();
}

}  // namespace vantrosk::quelmar
