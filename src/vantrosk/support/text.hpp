// Messages composed from Python strings, never through UTF-8 byte strings:
// an exception's text may hold lone surrogates and must reach the log intact.
#pragma once

#include "support/names.hpp"
#include "support/ref.hpp"

#include <initializer_list>

namespace vantrosk::support {

// One piece of a message: an ASCII literal, an interned name, or a Python str.
class Piece {
public:
    Piece(const char* literal);  // NOLINT: literals read naturally in join()
    Piece(const Name& name) : object_(name.get()) {}
    Piece(PyObject* text) : object_(text) {}
    Piece(const Ref& text) : object_(text.get()) {}

    PyObject* get() const noexcept { return object_; }

private:
    Ref owned_;
    PyObject* object_;
};

// The concatenation of the pieces, each of which must be a str.
Ref join(std::initializer_list<Piece> pieces);
// str(obj)
Ref str(PyObject* object);
inline Ref str(const Ref& object) { return str(object.get()); }
// format(obj, spec): Python's own formatting, e.g. ".2f".
Ref format(PyObject* object, const Name& spec);
inline Ref format(const Ref& object, const Name& spec) { return format(object.get(), spec); }

}  // namespace vantrosk::support
