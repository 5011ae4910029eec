// The extension's single export and its two initialisation steps. The module
// object is created once per process and kept: importing again after removal
// from sys.modules hands back the same object without running the body again.
#include "quelmar/body.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/function.hpp"
#include "support/globals.hpp"

namespace {

using vantrosk::support::Ref;
using vantrosk::support::operator""_py;

vantrosk::support::Kept held_module;  // set once the module is created
bool body_done = false;

PyObject* create_module(PyObject* spec, PyModuleDef*)
{
    return vantrosk::support::guarded([&]() -> Ref {
        // The module's state is process-wide and belongs to the main
        // interpreter. Any other is turned away before anything is cached or
        // created, so that a refused import leaves nothing behind.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            vantrosk::support::raise(
                PyExc_ImportError,
                "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        }
        if (held_module) {
            return Ref::borrow(held_module.get());
        }
        Ref name = vantrosk::support::attr(spec, "name"_py);
        Ref module = Ref::steal(PyModule_NewObject(name.get()));
        held_module.keep(module.get());
        return module;
    });
}

int exec_module(PyObject* module)
{
    if (!held_module) {
        // Created by someone other than create_module (PyModule_ExecDef on a
        // plain module): adopt it as the one module object.
        held_module.keep(module);
    } else if (module != held_module.get()) {
        return vantrosk::support::guarded_status([] {
            vantrosk::support::raise(PyExc_RuntimeError,
                                     "Module 'quelmar' has already been imported. Re-initialisation is not supported.");
        });
    }
    if (body_done) {
        return 0;
    }
    int status = vantrosk::support::guarded_status([&] { vantrosk::quelmar::run_module_body(module); });
    if (status < 0) {
        // Forget the half-built module so that the next import starts over.
        held_module.forget();
        return -1;
    }
    body_done = true;
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    // Sub-interpreters are turned away by create_module with our own message.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quelmar",
    "\nAdvanced Aircraft Vantrosk Tool\nCombines simple filtering and DBSCAN-based noise detection methods\n",
    0,
    no_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quelmar(void) { return PyModuleDef_Init(&module_def); }
