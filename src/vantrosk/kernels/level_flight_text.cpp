/*
 * Turns tick counts into texts by integer arithmetic, with no time zone or locale lookup. A point
 * in time is floored to seconds, then to days, and the day count becomes a calendar date. A
 * duration skips those helpers and uses plain truncating division, which is right only for
 * non-negative spans. Both divide by ticks_per_second, so it must not be zero.
 */
#include "kernels/level_flight_text.hpp"

#include <cstdio>

namespace vantrosk::kernels {

namespace {

constexpr std::int64_t seconds_per_day = 86'400;

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day count from 1970-01-01 (Howard
// Hinnant's days_from_civil, inverted).
CivilDate civil_from_days(std::int64_t days)
{
    // Counts from 0000-03-01 instead, so a leap day ends its year. Day 0 becomes 719468: era 4,
    // year_of_era 369, day_of_year 306, shifted_month 10, which gives 1 January 1970.
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) /
                                     365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Floor division, as a time before the epoch belongs to the earlier second.
std::int64_t floor_divide(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

}  // namespace

std::optional<std::string> utc_time_text(std::int64_t ticks, std::int64_t ticks_per_second)
{
    const std::int64_t seconds = floor_divide(ticks, ticks_per_second);
    const std::int64_t days = floor_divide(seconds, seconds_per_day);
    // Flooring keeps this within 0 to 86399 before the epoch too: second -1 is day -1, second
    // 86399, or 23:59:59.
    const std::int64_t second_of_day = seconds - days * seconds_per_day;
    const CivilDate date = civil_from_days(days);
    if (date.year < 1000 || date.year > 9999) {
        return std::nullopt;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year), date.month, date.day,
                  static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                  static_cast<int>(second_of_day % 60));
    return std::string(text);
}

std::string duration_text(std::int64_t ticks, std::int64_t ticks_per_second)
{
    const std::int64_t seconds = ticks / ticks_per_second % seconds_per_day;
    // Exact only when ticks_per_second divides 1'000'000'000.
    const std::int64_t nanoseconds = ticks % ticks_per_second * (1'000'000'000 / ticks_per_second);
    char text[96];
    int length = std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                               static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    if (nanoseconds != 0) {
        // 1500 ns is not whole microseconds and gives ".000001500"; 2000 ns gives ".000002".
        const bool whole_microseconds = nanoseconds % 1000 == 0;
        std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                      whole_microseconds ? ".%06d" : ".%09d",
                      static_cast<int>(whole_microseconds ? nanoseconds / 1000 : nanoseconds));
    }
    return std::string(text);
}

}  // namespace vantrosk::kernels
