#include "quelmar/quelmar.hpp"
#include "support/error.hpp"

namespace vantrosk::quelmar {

namespace {

support::Ref cli(support::Arguments)
{
    support::raise(PyExc_NotImplementedError, "cli");
}

constexpr const char* parameters[] = {""};

}  // namespace

const support::FunctionSpec cli_spec{
    "cli", "cli", "Command-line entry point", std::span(parameters, 0), {}, cli,
};

}  // namespace vantrosk::quelmar
