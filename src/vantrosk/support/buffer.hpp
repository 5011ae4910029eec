// A view of an object's memory through the buffer protocol, released when
// the view goes.
#pragma once

#include "support/ref.hpp"

#include <cstddef>
#include <string_view>

namespace vantrosk::support {

class BufferView {
public:
    BufferView() noexcept = default;
    ~BufferView() { reset(); }
    BufferView(BufferView&& other) noexcept : view_(other.view_), held_(other.held_) { other.held_ = false; }
    BufferView& operator=(BufferView&& other) noexcept
    {
        if (this != &other) {
            reset();
            view_ = other.view_;
            held_ = other.held_;
            other.held_ = false;
        }
        return *this;
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // A C-contiguous one-dimensional view of `object` with its item format,
    // or an empty view (no error set) when the object offers none.
    static BufferView contiguous_vector(PyObject* object);
    // The same, writable; an empty view (no error set) when the object's
    // memory is read-only or not contiguous.
    static BufferView writable_vector(PyObject* object);
    // A view with the buffer protocol's `flags` (PyBUF_RECORDS_RO, ...), or
    // an empty view (no error set) when the object offers none.
    static BufferView optional(PyObject* object, int flags);
    // The same, throwing PythonError when the object offers none.
    static BufferView of(PyObject* object, int flags);

    explicit operator bool() const noexcept { return held_; }
    const void* data() const noexcept { return view_.buf; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(view_.shape[0]); }
    std::size_t item_size() const noexcept { return static_cast<std::size_t>(view_.itemsize); }
    // The struct-module format of the items, "d" or "l" say ("" when unknown).
    std::string_view format() const noexcept { return view_.format != nullptr ? view_.format : ""; }
    // The whole view (ndim, shape, strides), and its memory to write into
    // when it was asked for with PyBUF_WRITABLE.
    const Py_buffer& view() const noexcept { return view_; }
    void* writable_data() const noexcept { return view_.buf; }

private:
    static BufferView vector_with(PyObject* object, int flags);

    // Without a thread state (a forced unwind at exit) the view is left to
    // the dying interpreter, like every reference.
    void reset() noexcept
    {
        if (held_) {
            if (thread_has_state()) {
                PyBuffer_Release(&view_);
            }
            held_ = false;
        }
    }

    Py_buffer view_{};
    bool held_ = false;
};

inline BufferView BufferView::contiguous_vector(PyObject* object)
{
    return vector_with(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
}

inline BufferView BufferView::writable_vector(PyObject* object)
{
    return vector_with(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE);
}

inline BufferView BufferView::vector_with(PyObject* object, int flags)
{
    BufferView view = optional(object, flags);
    if (view && view.view_.ndim != 1) {
        view.reset();
    }
    return view;
}

inline BufferView BufferView::optional(PyObject* object, int flags)
{
    BufferView view;
    if (PyObject_GetBuffer(object, &view.view_, flags) < 0) {
        PyErr_Clear();
        return view;
    }
    view.held_ = true;
    return view;
}

inline BufferView BufferView::of(PyObject* object, int flags)
{
    BufferView view;
    if (PyObject_GetBuffer(object, &view.view_, flags) < 0) {
        throw_pending_error();
    }
    view.held_ = true;
    return view;
}

}  // namespace vantrosk::support
