/*
 * Decides whether a native path may stand in for the library, by comparing version texts with the
 * bounds in the guard facts and by checking where functions were defined. A doubtful answer comes
 * back as false, while errors raised by Python lookups leave as exceptions.
 */
#include "native/libraries.hpp"

#include "native/guard_facts.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/lookup.hpp"

#include <algorithm>
#include <optional>

namespace vantrosk::native {

bool verified_release(PyObject* version, const std::array<int, 3>& lowest, const std::array<int, 3>& first_unverified)
{
    std::optional<std::string_view> text = support::text_of(version);
    if (!text) {
        return false;
    }
    std::array<int, 3> release{};
    std::size_t part = 0;
    bool digit_seen = false;
    for (char c : *text) {
        // The limit is tested before multiplying, so a part never exceeds 999999 and cannot
        // overflow; a seventh digit ends in the refusal below.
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
    // "3.1" stops with part at 1 and "3.1." with no digit seen, so both are refused.
    if (part != 2 || !digit_seen) {
        return false;
    }
    // Arrays compare number by number, so 1.10.0 lies above 1.5.2, which a comparison of texts
    // would get wrong.
    return release >= lowest && release < first_unverified;
}

bool pandas_is_verified()
{
    if (!support::global_is("pd"_py, support::imported_module("pandas")) ||
        !support::global_is("np"_py, support::imported_module("numpy"))) {
        return false;
    }
    return verified_release(support::imported_attribute("pandas", "__version__"_py).get(), lowest_verified_pandas,
                            first_unverified_pandas);
}

bool scikit_learn_is_verified()
{
    return verified_release(support::imported_attribute("sklearn", "__version__"_py).get(),
                            lowest_verified_scikit_learn, first_unverified_scikit_learn);
}

bool library_function(PyObject* function, std::string_view package, std::string_view qualname)
{
    if (!PyFunction_Check(function)) {
        return false;
    }
    std::optional<std::string_view> module = support::text_of(PyFunction_GetModule(function));
    // The character after the package name must be a dot, so "pandas_extra.core" does not pass for
    // "pandas".
    if (!module || !module->starts_with(package) ||
        (module->size() > package.size() && (*module)[package.size()] != '.')) {
        return false;
    }
    return qualname.empty() || support::text_equals(support::attr(function, "__qualname__"_py).get(), qualname);
}

bool library_method(const support::Ref& cls, const support::Name& name, std::string_view package,
                    std::string_view qualname)
{
    if (!cls) {
        return false;
    }
    PyObject* value = nullptr;
    // A missing attribute gives null without an exception; other failures are thrown.
    support::check_status(PyObject_GetOptionalAttr(cls.get(), name.get(), &value));
    support::Ref method = support::Ref::steal_optional(value);
    return method && library_function(method.get(), package, qualname);
}

bool library_methods(const support::Ref& cls, std::initializer_list<const support::Name*> names,
                     std::string_view package)
{
    return std::all_of(names.begin(), names.end(),
                       [&](const support::Name* name) { return library_method(cls, *name, package); });
}

}  // namespace vantrosk::native
