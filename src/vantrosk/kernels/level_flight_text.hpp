// The text of the level-flight table computed from ticks: times in UTC as
// "%Y-%m-%d %H:%M:%S" writes them for years 1000 to 9999, and the duration
// text (the clock part of a pandas Timedelta's string form).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrosk::kernels {

// "YYYY-MM-DD HH:MM:SS" of a time `ticks` after the epoch, seconds
// truncated toward the past; nothing for years outside 1000 to 9999, whose
// text depends on the platform's strftime.
std::optional<std::string> utc_time_text(std::int64_t ticks, std::int64_t ticks_per_second);

// str(td).split()[-1].zfill(8) for a non-negative span of `ticks`: hours,
// minutes and seconds of the part under a day, two digits each, then
// ".mmmuuu" when there is a fraction of a second and "nnn" after it when
// nanoseconds are among it, as pandas writes a Timedelta.
std::string duration_text(std::int64_t ticks, std::int64_t ticks_per_second);

}  // namespace vantrosk::kernels
