// The protected region shared by the stage methods:
//
//     try:
//         return body()
//     except Exception as e:
//         self.logger.error(f"{prefix}{e}")
//         return failed_frame(), time.time() - start_time
#pragma once

#include "support/call.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace vantrosk::support {

template <class Body, class FailedFrame>
Ref run_protected_stage(PyObject* self, const char* error_prefix, const Ref& start_time, Body&& body,
                        FailedFrame&& failed_frame)
{
    try {
        return body();
    } catch (PythonError& caught) {
        if (!caught.matches(PyExc_Exception)) {
            throw;
        }
        HandlingScope handling(caught.exception());
        log(self, error, [&] { return join({error_prefix, str(caught.exception())}); });
        Ref frame = failed_frame();
        Ref elapsed = elapsed_since(start_time);
        return tuple_of(frame, elapsed);
    }
}

}  // namespace vantrosk::support
