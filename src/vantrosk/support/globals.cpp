/*
 * Keeps the module dict and the builtins dict in two slots that the lookups and bind() share.
 * use_module_namespace() has to fill them first, since the other functions go straight to the
 * stored dicts. A lookup reads its dict afresh, so a rebound global shows at the next use.
 */
#include "support/globals.hpp"

#include "support/call.hpp"
#include "support/text.hpp"

namespace vantrosk::support {

namespace {

Kept module_dict;
Kept builtins_dict;

[[noreturn]] void raise_name_error(const Name& name)
{
    Ref message = join({"name '", name.get(), "' is not defined"});
    Ref error = call(PyExc_NameError, message);
    // NameError called with a message alone leaves its `name` attribute None, so it is set
    // separately.
    set_attr(error.get(), "name"_py, name.get());
    raise(std::move(error));
}

}  // namespace

void use_module_namespace(PyObject* module_dict_in, PyObject* builtins_dict_in)
{
    module_dict.keep(module_dict_in);
    builtins_dict.keep(builtins_dict_in);
}

PyObject* module_namespace() noexcept { return module_dict.get(); }

Ref global(const Name& name)
{
    PyObject* found = nullptr;
    if (check_status(PyDict_GetItemRef(module_dict.get(), name.get(), &found)) == 1) {
        return Ref::steal(found);
    }
    // PyDict_GetItemRef returns 0 for a missing key without setting an exception, so the search
    // can simply go on.
    if (check_status(PyDict_GetItemRef(builtins_dict.get(), name.get(), &found)) == 1) {
        return Ref::steal(found);
    }
    raise_name_error(name);
}

Ref builtin(const Name& name)
{
    PyObject* found = nullptr;
    if (check_status(PyDict_GetItemRef(builtins_dict.get(), name.get(), &found)) == 1) {
        return Ref::steal(found);
    }
    raise_name_error(name);
}

void bind(const Name& name, PyObject* value) { check_status(PyDict_SetItem(module_dict.get(), name.get(), value)); }

}  // namespace vantrosk::support
