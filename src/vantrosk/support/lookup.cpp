/*
 * Reads modules, globals, strings and instance attributes without importing a module or running a
 * property. Absence gives an empty result, and a Python error is thrown, so callers can treat
 * "nothing" as an ordinary answer. imported_attribute() builds on imported_module(), and
 * plain_instance_attribute() first searches the type's MRO before it touches the instance.
 */
#include "support/lookup.hpp"

#include "support/call.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"

namespace vantrosk::support {

Ref imported_module(const char* module_name)
{
    Ref module = Ref::steal_optional(PyImport_GetModule(text(module_name).get()));
    // PyImport_GetModule also returns null without an exception when the module is not in
    // sys.modules, which is no error here.
    if (!module && PyErr_Occurred()) {
        throw_pending_error();
    }
    return module;
}

Ref imported_attribute(const char* module_name, const Name& attribute)
{
    Ref module = imported_module(module_name);
    if (!module) {
        return {};
    }
    PyObject* value = nullptr;
    check_status(PyObject_GetOptionalAttr(module.get(), attribute.get(), &value));
    return Ref::steal_optional(value);
}

bool global_is(const Name& name, const Ref& expected)
{
    // An empty `expected` must not match an unbound name, whose lookup also yields null.
    if (!expected) {
        return false;
    }
    PyObject* value = nullptr;
    check_status(PyDict_GetItemRef(module_namespace(), name.get(), &value));
    Ref bound = Ref::steal_optional(value);
    return bound.get() == expected.get();
}

std::optional<std::string_view> text_of(PyObject* object)
{
    if (object == nullptr || !PyUnicode_Check(object)) {
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (data == nullptr) {
        throw_pending_error();
    }
    // The str owns these bytes; keep it alive for as long as the view is used.
    return std::string_view(data, static_cast<std::size_t>(size));
}

bool text_equals(PyObject* object, std::string_view expected)
{
    std::optional<std::string_view> text = text_of(object);
    return text && *text == expected;
}

namespace {

// Whether a class on the type's MRO defines `name`, as the attribute lookup
// searches them (each class's own dict, through PyType_GetDict so that static
// built-in types are seen too).
bool defined_on_type(PyTypeObject* type, const Name& name)
{
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) {
        // Answering true makes plain_instance_attribute() return nothing, so an unknown class
        // layout never counts as a plain lookup.
        return true;  // not ready: claim the worst
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* cls = PyTuple_GET_ITEM(mro.get(), i);
        Ref namespace_dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
        if (check_status(PyDict_Contains(namespace_dict.get(), name.get())) == 1) {
            return true;
        }
    }
    return false;
}

}  // namespace

Ref plain_instance_attribute(PyObject* self, const Name& name)
{
    PyTypeObject* type = Py_TYPE(self);
    // A name found on the class is refused even if the instance dict has it too, since a data
    // descriptor would take precedence over the dict entry.
    if (type->tp_getattro != PyObject_GenericGetAttr || defined_on_type(type, name)) {
        return {};
    }
    PyObject* value = nullptr;
    check_status(PyObject_GetOptionalAttr(self, name.get(), &value));
    return Ref::steal_optional(value);
}

}  // namespace vantrosk::support
