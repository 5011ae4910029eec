// An output time zone as pandas converts UTC instants into it for a pytz
// zone: the UTC instants at which the offset changes and the offset from
// each on (the first transition stands for the beginning of time).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vantrosk::engine {

struct Zone {
    std::vector<std::int64_t> transitions;  // UTC nanoseconds, ascending; empty for UTC
    std::vector<std::int64_t> offsets;      // seconds east of UTC, one per transition

    // The offset in force at `instant`: the last transition at or before it,
    // as pandas' bisect to the right of the transitions finds it.
    std::int64_t offset_at(std::int64_t instant) const noexcept
    {
        if (transitions.empty()) {
            return 0;
        }
        const auto after = std::upper_bound(transitions.begin(), transitions.end(), instant);
        const auto position = after == transitions.begin() ? 0 : (after - transitions.begin()) - 1;
        return offsets[static_cast<std::size_t>(position)];
    }
};

}  // namespace vantrosk::engine
