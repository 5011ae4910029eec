// `for item in iterable:` as a C++ range.
#pragma once

#include "support/error.hpp"

#include <iterator>

namespace vantrosk::support {

// for (Ref item : iterate(iterable)) { ... }: iter(iterable) when the loop
// starts, next() before each pass; each item is a new reference handed to
// the loop variable, and an exception raised by the iterator is thrown from
// the step that met it.
class Iteration {
public:
    explicit Iteration(PyObject* iterable) : iterator_(Ref::steal(PyObject_GetIter(iterable))) {}

    class Step {
    public:
        explicit Step(PyObject* iterator) : iterator_(iterator) { advance(); }
        // Hands the current item over; the range-for reads it once a pass.
        Ref operator*() { return std::move(current_); }
        Step& operator++()
        {
            advance();
            return *this;
        }
        bool operator!=(std::default_sentinel_t) const noexcept { return static_cast<bool>(current_); }

    private:
        void advance()
        {
            current_ = Ref::steal_optional(PyIter_Next(iterator_));
            if (!current_ && PyErr_Occurred()) {
                throw_pending_error();
            }
        }

        PyObject* iterator_;
        Ref current_;
    };

    Step begin() const { return Step(iterator_.get()); }
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    Ref iterator_;
};

inline Iteration iterate(PyObject* iterable) { return Iteration(iterable); }
inline Iteration iterate(const Ref& iterable) { return Iteration(iterable.get()); }

}  // namespace vantrosk::support
