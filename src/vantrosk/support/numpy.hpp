// The little the native paths ask of numpy through the C API: views of
// array buffers, its own sum of a float64 array, and which order it sums in.
#pragma once

#include "support/ref.hpp"

#include <cstddef>
#include <optional>

namespace vantrosk::support {

// A buffer view of an object (PyObject_GetBuffer), released with the view.
class BufferView {
public:
    // Throws PythonError when the object refuses the view.
    BufferView(PyObject* object, int flags);
    // Nothing, with no error pending, when the object refuses the view.
    static std::optional<BufferView> optional(PyObject* object, int flags);
    ~BufferView();
    BufferView(BufferView&& other) noexcept;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView& operator=(BufferView&&) = delete;

    const Py_buffer& view() const noexcept { return view_; }
    const Py_buffer* operator->() const noexcept { return &view_; }

private:
    BufferView() noexcept = default;
    Py_buffer view_{};
    bool held_ = false;
};

// np.add.reduce over a float64 array holding `count` values. Throws
// PythonError.
double numpy_reduce(const double* values, std::size_t count);

// How the running numpy sums `count` float64 values (np.add.reduce, the sum
// inside np.mean): 0 for the whole array pairwise, else the size of the
// pieces summed pairwise one after the other. Nothing when numpy sums in
// neither known way or its buffer size cannot be read. Asked at each call,
// since the buffer size is a setting (np.setbufsize). Throws PythonError
// when numpy cannot be imported or its sum fails.
std::optional<std::size_t> summation_chunk(std::size_t count);

}  // namespace vantrosk::support
