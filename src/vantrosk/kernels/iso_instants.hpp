// ISO 8601 time texts that all share the first one's layout, read as UTC
// nanoseconds: the same rules as the fleet's Python reading of such texts
// (fleet/inputs/iso_instants.py), which reads them exactly as
// pd.to_datetime(texts, utc=True) does. Anything that reading leaves to
// pandas is refused here too.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantrosk::kernels {

// The layout of a time text: where its fields are, taken from the first text.
class InstantLayout {
public:
    // The layout of `first`, or an unusable one when `first` is not of the
    // form date [T ] clock [.fraction of 1-9 digits] [Z or +-hh[:]mm].
    explicit InstantLayout(std::string_view first);

    bool usable() const noexcept { return usable_; }
    std::size_t width() const noexcept { return template_.size(); }
    // UTC nanoseconds of `text` into `instant`; false when the text departs from
    // the layout (another character where the first has no digit, a non-digit
    // where it has one, another width) or a field is out of range.
    bool read(std::string_view text, std::int64_t& instant) const noexcept;

private:
    std::string_view template_;
    std::size_t date_ = 0, clock_ = 0, fraction_ = 0, fraction_digits_ = 0;
    std::size_t zone_sign_ = 0, zone_minutes_ = 0;  // sign position, 0: none (Z or no zone)
    std::int64_t fraction_scale_ = 1;
    bool usable_ = false;
};

}  // namespace vantrosk::kernels
