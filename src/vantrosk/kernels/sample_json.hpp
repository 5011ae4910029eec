// A flight's samples from the body the service answers with, when it is plainly the
// usual JSON: an array of objects with exactly the keys "time" (an ASCII text without
// escapes, of one layout for every sample) and "value" (a number or null). The columns
// are those of the frame pandas builds from such a body (see fleet/inputs/sample_json.py):
// int64 values when every value is an integer, else float64 with NaN for null.
// Anything else (other keys, a key twice, escapes, non-ASCII bytes, an integer past
// int64, a float out of range, no samples, only nulls, times of another layout) is
// refused, and the caller reads the body its general way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrosk::kernels {

struct SampleColumns {
    std::vector<std::int64_t> instants;  // UTC nanoseconds
    std::vector<std::int64_t> integers;  // the values, when every one is an integer
    std::vector<double> floats;          // else the values as float64, NaN for null
    bool float_values = false;
};

// Throws std::bad_alloc when memory runs out.
std::optional<SampleColumns> read_sample_json(std::string_view body);

}  // namespace vantrosk::kernels
