// Interned strings for attribute names, keys, column names and literals:
// "values"_py names the str "values", created once on first use and kept
// for the life of the process.
#pragma once

#include "support/ref.hpp"

#include <cstddef>

namespace vantrosk::support {

class Name {
public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    // Borrowed: the interned string lives as long as the process.
    PyObject* get() const
    {
        if (object_ == nullptr) {
            object_ = intern();
        }
        return object_;
    }

private:
    PyObject* intern() const;

    const char* text_;
    mutable PyObject* object_ = nullptr;
};

namespace detail {

// The text of a literal as a template argument, so that each distinct text
// is one template specialisation.
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&literal)[N]) noexcept  // NOLINT: converts the literal itself
    {
        for (std::size_t i = 0; i < N; ++i) {
            text[i] = literal[i];
        }
    }
};

// One Name per distinct text in the whole extension, constant-initialised,
// so it may be used from any static initialiser.
template <Literal L>
constinit inline Name interned{L.text};

}  // namespace detail

template <detail::Literal L>
constexpr const Name& operator""_py() noexcept
{
    return detail::interned<L>;
}

}  // namespace vantrosk::support

namespace vantrosk {
using support::operator""_py;
}  // namespace vantrosk
