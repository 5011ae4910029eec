// Interned strings for attribute names, keys, column names and literals,
// each created once on first use and kept for the life of the process.
#pragma once

#include "support/ref.hpp"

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
    const char* text() const noexcept { return text_; }

private:
    PyObject* intern() const;

    const char* text_;
    mutable PyObject* object_ = nullptr;
};

}  // namespace vantrosk::support
