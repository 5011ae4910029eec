// Plain C++ work with the GIL released, for the kernels that touch no Python
// object.
#pragma once

#include "support/error.hpp"

namespace vantrosk::support {

// Runs `work` with the GIL released. No exception may leave the released
// block (the thread state must be restored first), so any failure of the
// work, which can only be an allocation failure, comes back as MemoryError
// once the GIL is held again. Taking the GIL back at exit may end the thread
// with a forced unwind, which passes through.
template <class Work>
void without_gil(Work&& work)
{
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (...) {
        pass_forced_unwind();
        out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) {
        PyErr_NoMemory();
        throw_pending_error();
    }
}

}  // namespace vantrosk::support
