/*
 * Answers yes-or-no and value-or-nothing questions about live Python objects, so that a caller can
 * tell whether library state is what it expects. An unmet expectation comes back as false or an
 * empty result, while an error raised by Python is thrown. global_is() depends on the module
 * namespace having been set, and the version and package checks read their strings through
 * text_of().
 */
#include "support/guard.hpp"

#include "support/call.hpp"
#include "support/error.hpp"
#include "support/globals.hpp"

namespace vantrosk::support {

Ref imported_module(const char* module_name)
{
    Ref module = Ref::steal_optional(PyImport_GetModule(text(module_name).get()));
    // A null result means either "not imported" or a failed lookup; the pending exception tells
    // them apart.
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
    // Without this test an unbound global and an empty `expected` would both be null and compare
    // equal.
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
    // The view points into the UTF-8 copy cached inside the str, so it is valid only while that
    // object lives.
    return std::string_view(data, static_cast<std::size_t>(size));
}

bool text_equals(PyObject* object, std::string_view expected)
{
    std::optional<std::string_view> text = text_of(object);
    return text && *text == expected;
}

// Parses the three numbers by hand and compares the arrays in lexicographic order. With bounds {2,
// 1, 0} and {2, 3, 0}, "2.2.10" becomes {2, 2, 10} and passes, "2.3.0" meets the excluded upper
// bound, and "2.2.0rc1" is refused at the "r".
bool verified_release(PyObject* version, const std::array<int, 3>& lowest, const std::array<int, 3>& first_unverified)
{
    std::optional<std::string_view> text = text_of(version);
    if (!text) {
        return false;
    }
    std::array<int, 3> release{};
    std::size_t part = 0;
    bool digit_seen = false;
    for (char c : *text) {
        // Testing before multiplying caps a part at 999999, so the int cannot overflow; a digit
        // after that is refused.
        if (c >= '0' && c <= '9' && release[part] < 100000) {
            release[part] = release[part] * 10 + (c - '0');
            digit_seen = true;
        } else if (c == '.' && digit_seen && part < 2) {
            ++part;
            digit_seen = false;
        } else {
            return false;
        }
    }
    // "2.2" ends with part at 1 and "2.2." ends without a digit in the last part; both are
    // refused.
    if (part != 2 || !digit_seen) {
        return false;
    }
    return release >= lowest && release < first_unverified;
}

bool package_functions(const Ref& cls, std::initializer_list<const Name*> names, std::string_view package)
{
    if (!cls) {
        return false;
    }
    for (const Name* name : names) {
        Ref function = attr(cls, *name);
        if (!PyFunction_Check(function.get())) {
            return false;
        }
        std::optional<std::string_view> module = text_of(PyFunction_GetModule(function.get()));
        // The prefix must end at a dot or at the end of the name: for "pandas", "pandas.core"
        // passes and "pandas_extra" does not.
        if (!module || !module->starts_with(package) ||
            (module->size() > package.size() && (*module)[package.size()] != '.')) {
            return false;
        }
    }
    return true;
}

namespace {

// Whether a class on the type's MRO defines `name`, as the attribute lookup
// searches them (each class's own dict, through PyType_GetDict so that static
// built-in types are seen too).
bool defined_on_type(PyTypeObject* type, const Name& name)
{
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) {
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
    // Both tests come before the read, because a class with its own __getattr__ or a property
    // could run Python code during it.
    if (type->tp_getattro != PyObject_GenericGetAttr || defined_on_type(type, name)) {
        return {};
    }
    PyObject* value = nullptr;
    check_status(PyObject_GetOptionalAttr(self, name.get(), &value));
    return Ref::steal_optional(value);
}

}  // namespace vantrosk::support
