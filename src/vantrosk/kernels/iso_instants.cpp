/*
 * Turns ISO-style date-time text into int64 nanoseconds since 1970-01-01, using a layout learned
 * from one sample string. The constructor checks the sample's shape and records where its fraction
 * and zone sit. For each later text, read demands the same shape character by character, then
 * computes the instant from those recorded offsets. Text without a zone is counted as if it were
 * UTC.
 */
#include "kernels/iso_instants.hpp"

namespace vantrosk::kernels {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Years whose every instant fits every unit pandas may choose (nanoseconds span 1677 to 2262).
constexpr std::int64_t lowest_year = 1680, highest_year = 2260;
constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// Checks neither bounds nor characters, so callers must have established that the whole range
// holds digits. At most nine are read here, far from overflow.
std::int64_t number_at(std::string_view text, std::size_t start, std::size_t digits) noexcept
{
    std::int64_t number = 0;
    for (std::size_t i = start; i < start + digits; ++i) {
        number = number * 10 + (text[i] - '0');
    }
    return number;
}

bool digits_at(std::string_view text, std::size_t start, std::size_t count) noexcept
{
    if (start + count > text.size()) {
        return false;
    }
    for (std::size_t i = start; i < start + count; ++i) {
        if (!is_digit(text[i])) {
            return false;
        }
    }
    return true;
}

bool leap(std::int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table directly; the leading 0 fills the unused
// slot.
std::int64_t month_days(std::int64_t year, std::int64_t month) noexcept
{
    constexpr std::int64_t days[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month] + (month == 2 && leap(year) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), for
// the positive years read here.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) noexcept
{
    // Counting years from March puts the leap day last, so January and February belong to the year
    // before. For 1970-01-01 the year becomes 1969, era 4, day_of_era 135080, and 584388 + 135080
    // - 719468 gives 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = year / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

InstantLayout::InstantLayout(std::string_view first) : template_(first)
{
    // date: dddd-dd-dd, then T or a space, clock: dd:dd:dd
    const std::string_view t = first;
    // The length test comes first so the fixed indexes stay in range. Only the shape is checked
    // here; a month of 99 passes and is refused by read.
    if (t.size() < 19 || !digits_at(t, 0, 4) || t[4] != '-' || !digits_at(t, 5, 2) || t[7] != '-' ||
        !digits_at(t, 8, 2) || (t[10] != 'T' && t[10] != ' ') || !digits_at(t, 11, 2) || t[13] != ':' ||
        !digits_at(t, 14, 2) || t[16] != ':' || !digits_at(t, 17, 2)) {
        return;
    }
    date_ = 0;
    clock_ = 11;
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        std::size_t digits = 0;
        while (at + 1 + digits < t.size() && is_digit(t[at + 1 + digits])) {
            ++digits;
        }
        if (digits < 1 || digits > 9) {
            return;
        }
        fraction_ = at + 1;
        fraction_digits_ = digits;
        // Scales the fraction to nanoseconds: .25 has two digits, so seven factors of ten turn 25
        // into 250,000,000.
        for (std::size_t i = digits; i < 9; ++i) {
            fraction_scale_ *= 10;
        }
        at += 1 + digits;
    }
    if (at < t.size()) {
        if (t[at] == 'Z') {
            at += 1;
        } else if (t[at] == '+' || t[at] == '-') {
            zone_sign_ = at;
            if (!digits_at(t, at + 1, 2)) {
                return;
            }
            // Accepts both +05:30 and +0530; a bare +05 fails the digit test below.
            const std::size_t minutes = t.size() > at + 3 && t[at + 3] == ':' ? at + 4 : at + 3;
            if (!digits_at(t, minutes, 2)) {
                return;
            }
            zone_minutes_ = minutes;
            at = minutes + 2;
        } else {
            return;
        }
    }
    // Leftover characters after the zone make the layout unusable.
    usable_ = at == t.size();
}

bool InstantLayout::read(std::string_view text, std::int64_t& instant) const noexcept
{
    if (!usable_ || text.size() != template_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char want = template_[i];
        const char got = text[i];
        // Digits may differ from the template's and so may the zone sign, but separators and Z
        // must be identical.
        if (is_digit(want)) {
            if (!is_digit(got)) {
                return false;
            }
        } else if (zone_sign_ != 0 && i == zone_sign_) {
            if (got != '+' && got != '-') {
                return false;
            }
        } else if (got != want) {
            return false;
        }
    }
    const std::int64_t year = number_at(text, date_, 4);
    const std::int64_t month = number_at(text, date_ + 5, 2);
    const std::int64_t day = number_at(text, date_ + 8, 2);
    const std::int64_t hour = number_at(text, clock_, 2);
    const std::int64_t minute = number_at(text, clock_ + 3, 2);
    const std::int64_t second = number_at(text, clock_ + 6, 2);
    // The month is tested before month_days uses it. The year bounds also keep the nanosecond
    // product within int64.
    if (year < lowest_year || year > highest_year || month < 1 || month > 12 || day < 1 ||
        day > month_days(year, month) || hour > 23 || minute > 59 || second > 59) {
        return false;
    }
    std::int64_t total = (days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) *
                         nanoseconds_per_second;
    if (fraction_digits_ != 0) {
        total += number_at(text, fraction_, fraction_digits_) * fraction_scale_;
    }
    if (zone_sign_ != 0) {
        const std::int64_t hours = number_at(text, zone_sign_ + 1, 2);
        const std::int64_t minutes = number_at(text, zone_minutes_, 2);
        if (hours > 23 || minutes > 59) {
            return false;
        }
        // Subtracting the offset gives UTC: 05:30 at +05:30 becomes 00:00.
        const std::int64_t east = text[zone_sign_] == '-' ? -1 : 1;
        total -= east * (hours * 3600 + minutes * 60) * nanoseconds_per_second;
    }
    // Written only on success, so a refused text leaves the caller's value unchanged.
    instant = total;
    return true;
}

}  // namespace vantrosk::kernels
