/*
 * Compares types by identity and, on a mismatch, builds the TypeError as an object first, so that
 * a note can be attached before raise() throws it.
 */
#include "support/checks.hpp"

#include "support/call.hpp"
#include "support/text.hpp"

namespace vantrosk::support {

void require_exact_type(PyObject* argument, PyTypeObject* expected, const char* parameter)
{
    if (Py_IS_TYPE(argument, expected)) {
        return;
    }
    Ref expected_name = Ref::steal(PyType_GetName(expected));
    Ref actual_name = Ref::steal(PyType_GetName(Py_TYPE(argument)));
    Ref message = join(
        {"Argument '", parameter, "' has incorrect type (expected ", expected_name, ", got ", actual_name, ")"});
    Ref error = call(PyExc_TypeError, message);
    // The types already differ here, so a match means a proper subclass: True given for int gets
    // the note, a str does not.
    if (PyType_IsSubtype(Py_TYPE(argument), expected)) {
        Ref note = join({"Subclasses of built-in types are not accepted here: '", parameter, "' must be exactly ",
                         expected_name, ", not a subclass such as ", actual_name});
        call_method(error, "add_note"_py, note);
    }
    raise(std::move(error));
}

}  // namespace vantrosk::support
