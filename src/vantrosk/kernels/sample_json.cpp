/*
 * Parses a JSON array of objects, each with exactly one "time" and one "value", into parallel
 * columns of instants and numbers. A cursor walks the body once, collecting times as views into it
 * and values as numbers; only after the closing bracket are the times converted, using the layout
 * of the first. It is all or nothing: input outside the narrow accepted form yields no result
 * rather than a partial one. The body must stay alive during the call, since the collected times
 * point into it.
 */
#include "kernels/sample_json.hpp"

#include "kernels/iso_instants.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vantrosk::kernels {

namespace {

// A forward-only cursor over the body. A failed read may leave it partway through a token, so
// callers give up on failure instead of trying another reading.
class Reader {
public:
    explicit Reader(std::string_view body) noexcept : at_(body.data()), end_(body.data() + body.size()) {}

    void skip_space() noexcept
    {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) {
            ++at_;
        }
    }
    bool done() const noexcept { return at_ == end_; }
    // The next character after white space is `c`, taken.
    bool take(char c) noexcept
    {
        skip_space();
        if (at_ != end_ && *at_ == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // A string of printable ASCII without escapes, after its opening quote.
    bool text(std::string_view& found) noexcept
    {
        // White space is not skipped here, as after the opening quote it belongs to the string.
        // The result is a view into the body, not a copy.
        const char* start = at_;
        while (at_ != end_ && *at_ != '"') {
            // Unsigned, so that bytes from 0x80 up compare as large values and are refused even
            // where char is signed.
            const auto c = static_cast<unsigned char>(*at_);
            if (c < 0x20 || c > 0x7e || c == '\\') {
                return false;
            }
            ++at_;
        }
        if (at_ == end_) {
            return false;
        }
        found = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
    }
    bool literal(std::string_view word) noexcept
    {
        // The length is checked first, so the view never reaches past the end. What follows the
        // word is not checked: "nullx" passes here and fails when the caller looks for a comma or
        // brace.
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // Tells the caller which output of value() was filled: integer for `integer`, real for `real`,
    // neither for null.
    enum class Value { refused, null, integer, real };

    // A JSON number or null: an integer within int64, or a finite float64 read
    // correctly rounded (as Python's json module and msgspec read it).
    Value value(std::int64_t& integer, double& real) noexcept
    {
        skip_space();
        if (at_ == end_) {
            return Value::refused;
        }
        if (*at_ == 'n') {
            return literal("null") ? Value::null : Value::refused;
        }
        // The scan below enforces JSON's number grammar before from_chars runs, which by itself
        // would accept forms such as "01" or "inf".
        const char* start = at_;
        const char* p = at_;
        if (p != end_ && *p == '-') {
            ++p;
        }
        if (p == end_ || !digit(*p)) {
            return Value::refused;
        }
        // A leading zero stands alone: "01" reads as 0 and leaves the 1, which the caller then
        // refuses as a separator.
        if (*p == '0') {
            ++p;
        } else {
            while (p != end_ && digit(*p)) {
                ++p;
            }
        }
        // Spelling decides the type, not magnitude: "1.0" and "1e2" are real, "100" is an integer.
        bool whole = true;
        if (p != end_ && *p == '.') {
            whole = false;
            ++p;
            if (p == end_ || !digit(*p)) {
                return Value::refused;
            }
            while (p != end_ && digit(*p)) {
                ++p;
            }
        }
        if (p != end_ && (*p == 'e' || *p == 'E')) {
            whole = false;
            ++p;
            if (p != end_ && (*p == '+' || *p == '-')) {
                ++p;
            }
            if (p == end_ || !digit(*p)) {
                return Value::refused;
            }
            while (p != end_ && digit(*p)) {
                ++p;
            }
        }
        at_ = p;
        if (whole) {
            // An integer beyond int64 is refused, not turned into a double.
            const auto [last, error] = std::from_chars(start, p, integer);
            return error == std::errc{} && last == p ? Value::integer : Value::refused;
        }
        const auto [last, error] = std::from_chars(start, p, real);
        return error == std::errc{} && last == p && std::isfinite(real) ? Value::real : Value::refused;
    }

private:
    static bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

    const char* at_;
    const char* end_;
};

}  // namespace

std::optional<SampleColumns> read_sample_json(std::string_view body)
{
    Reader reader(body);
    SampleColumns columns;
    std::vector<std::string_view> times;
    bool any_number = false;
    if (!reader.take('[')) {
        return std::nullopt;
    }
    // Each comma demands another object, so a trailing comma before the bracket is refused.
    do {
        if (!reader.take('{')) {
            return std::nullopt;  // also the empty array: no samples
        }
        // Reset for each object. The two keys may come in either order, and requiring both exactly
        // once keeps times and values equally long.
        bool have_time = false, have_value = false;
        do {
            std::string_view key;
            if (!reader.take('"') || !reader.text(key) || !reader.take(':')) {
                return std::nullopt;
            }
            if (key == "time" && !have_time) {
                std::string_view time;
                if (!reader.take('"') || !reader.text(time)) {
                    return std::nullopt;
                }
                times.push_back(time);
                have_time = true;
            } else if (key == "value" && !have_value) {
                std::int64_t integer = 0;
                double real = 0.0;
                switch (reader.value(integer, real)) {
                    case Reader::Value::refused:
                        return std::nullopt;
                    case Reader::Value::null:
                        // One null or real makes the whole column float. `floats` receives every
                        // value from the start, so nothing has to be converted back: 1, null, 3
                        // gives 1.0, NaN, 3.0.
                        columns.float_values = true;
                        columns.floats.push_back(std::numeric_limits<double>::quiet_NaN());
                        break;
                    case Reader::Value::integer:
                        any_number = true;
                        // Once the column is float, `integers` is no longer extended; its partial
                        // content is cleared at the end.
                        if (!columns.float_values) {
                            columns.integers.push_back(integer);
                        }
                        columns.floats.push_back(static_cast<double>(integer));  // as Python's int.__float__ rounds
                        break;
                    case Reader::Value::real:
                        any_number = true;
                        columns.float_values = true;
                        columns.floats.push_back(real);
                        break;
                }
                have_value = true;
            } else {
                return std::nullopt;  // another key, or one given twice
            }
        } while (reader.take(','));
        if (!reader.take('}') || !have_time || !have_value) {
            return std::nullopt;
        }
    } while (reader.take(','));
    if (!reader.take(']')) {
        return std::nullopt;
    }
    reader.skip_space();
    if (!reader.done() || !any_number) {
        return std::nullopt;  // trailing bytes, or only nulls (a column of objects to pandas)
    }
    // times.front() exists, because at least one complete object was read to get here.
    const InstantLayout layout(times.front());
    if (!layout.usable()) {
        return std::nullopt;
    }
    columns.instants.resize(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        // One time that departs from the first one's layout rejects the whole body.
        if (!layout.read(times[i], columns.instants[i])) {
            return std::nullopt;
        }
    }
    // Leaves only the column that float_values names, with one entry per instant.
    if (columns.float_values) {
        columns.integers.clear();
    } else {
        columns.floats.clear();
    }
    return columns;
}

}  // namespace vantrosk::kernels
