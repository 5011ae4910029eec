/*
 * Builds Python str messages: literals become str objects in Piece, and join() gathers the pieces
 * in a list for a single PyUnicode_Join.
 */
#include "support/text.hpp"

#include "support/error.hpp"

#include <vector>

namespace vantrosk::support {

// owned_ is declared before object_, so it is set by the time object_ reads it.
Piece::Piece(const char* literal) : owned_(Ref::steal(PyUnicode_FromString(literal))), object_(owned_.get()) {}

Ref join(std::initializer_list<Piece> pieces)
{
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(pieces.size())));
    Py_ssize_t index = 0;
    for (const Piece& piece : pieces) {
        // PyList_SET_ITEM steals a reference, so the list gets one of its own.
        PyList_SET_ITEM(list.get(), index++, Py_NewRef(piece.get()));
    }
    return Ref::steal(PyUnicode_Join(""_py.get(), list.get()));
}

Ref str(PyObject* object) { return Ref::steal(PyObject_Str(object)); }

Ref format(PyObject* object, const Name& spec) { return Ref::steal(PyObject_Format(object, spec.get())); }

}  // namespace vantrosk::support
