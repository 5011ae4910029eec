/*
 * Turns one attribute of a Python instance into a C++ number, or into an empty optional when it is
 * missing, of another type or out of range. Both readers fetch it once through
 * plain_instance_attribute, test for the exact type, which turns away bool as a subclass of int,
 * and share int_value for the conversion. An empty optional is an answer, not a failure: Python
 * errors from the conversion leave as C++ exceptions.
 */
#include "native/settings.hpp"

#include "support/error.hpp"
#include "support/lookup.hpp"

#include <limits>

namespace vantrosk::native {

namespace {

// An exact int clamped to long long: `overflow` says which way it passed.
long long int_value(PyObject* value, int& overflow)
{
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // -1 is also a valid value, so only a pending error marks a failure.
    if (number == -1 && PyErr_Occurred()) {
        support::throw_pending_error();
    }
    if (overflow != 0) {
        return overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    }
    return number;
}

}  // namespace

std::optional<long long> exact_int_setting(PyObject* self, const support::Name& name, long long lowest,
                                           long long highest, Above above)
{
    support::Ref value = support::plain_instance_attribute(self, name);
    if (!value || !PyLong_CheckExact(value.get())) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long number = int_value(value.get(), overflow);
    // Overflow is tested too, because the clamped maximum would pass if `highest` were itself the
    // largest long long.
    if (overflow > 0 || number > highest) {
        return above == Above::highest ? std::optional<long long>(highest) : std::nullopt;
    }
    if (overflow < 0 || number < lowest) {
        return std::nullopt;
    }
    return number;
}

std::optional<double> exact_number_setting(PyObject* self, const support::Name& name, long long int_bound)
{
    support::Ref value = support::plain_instance_attribute(self, name);
    if (!value) {
        return std::nullopt;
    }
    if (PyFloat_CheckExact(value.get())) {
        return PyFloat_AS_DOUBLE(value.get());
    }
    if (!PyLong_CheckExact(value.get())) {
        return std::nullopt;
    }
    int overflow = 0;
    const long long number = int_value(value.get(), overflow);
    if (overflow != 0 || number < -int_bound || number > int_bound) {
        return std::nullopt;
    }
    return static_cast<double>(number);
}

}  // namespace vantrosk::native
