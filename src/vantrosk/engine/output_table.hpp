// The engine's results as Arrow columns: built in C++, handed to pyarrow
// (or any consumer of the Arrow C data interface) without a copy.
#pragma once

#include "engine/arrow_abi.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrosk::engine {

class Column {
public:
    enum class Kind { int64, float64, utf8 };

    Column(std::string name, Kind kind) : name_(std::move(name)), kind_(kind) { offsets_.push_back(0); }

    void append(std::int64_t value) { ints_.push_back(value), mark(true); }
    void append_null() { ints_.push_back(0), mark(false); }
    void append(std::optional<std::int64_t> value) { value ? append(*value) : append_null(); }
    void append(double value) { floats_.push_back(value), mark(true); }
    void append(std::string_view text)
    {
        chars_.append(text);
        offsets_.push_back(static_cast<std::int64_t>(chars_.size()));
        mark(true);
    }

    const std::string& name() const noexcept { return name_; }
    bool valid(std::int64_t k) const noexcept
    {
        return validity_.empty() || ((validity_[static_cast<std::size_t>(k / 8)] >> (k % 8)) & 1) != 0;
    }
    std::int64_t int_at(std::int64_t k) const noexcept { return ints_[static_cast<std::size_t>(k)]; }
    double float_at(std::int64_t k) const noexcept { return floats_[static_cast<std::size_t>(k)]; }
    std::string_view text_at(std::int64_t k) const noexcept
    {
        const auto i = static_cast<std::size_t>(k);
        return std::string_view(chars_).substr(static_cast<std::size_t>(offsets_[i]),
                                               static_cast<std::size_t>(offsets_[i + 1] - offsets_[i]));
    }
    Kind kind() const noexcept { return kind_; }
    std::int64_t length() const noexcept { return length_; }

private:
    friend struct ArrayExport;
    void mark(bool valid)
    {
        if (!valid && validity_.empty()) {  // the bitmap appears with the first null
            validity_.assign(static_cast<std::size_t>(length_ / 8 + 1), 0xff);
        }
        if (!validity_.empty()) {
            const auto k = static_cast<std::size_t>(length_);
            if (k / 8 >= validity_.size()) {
                validity_.push_back(0xff);
            }
            if (!valid) {
                validity_[k / 8] = static_cast<std::uint8_t>(validity_[k / 8] & ~(1u << (k % 8)));
                ++null_count_;
            }
        }
        ++length_;
    }

    std::string name_;
    Kind kind_;
    std::int64_t length_ = 0;
    std::int64_t null_count_ = 0;
    std::vector<std::uint8_t> validity_;
    std::vector<std::int64_t> ints_;
    std::vector<double> floats_;
    std::vector<std::int64_t> offsets_;  // utf8: large_string offsets
    std::string chars_;
};

struct Table {
    std::vector<Column> columns;
    std::int64_t rows() const noexcept { return columns.empty() ? 0 : columns.front().length(); }
};

// Fills `schema` and `array` with a struct of the table's columns (a record
// batch) sharing the table's memory; each keeps the table alive until the
// consumer releases it. Throws std::bad_alloc.
void export_table(const std::shared_ptr<const Table>& table, ArrowSchema& schema, ArrowArray& array);

}  // namespace vantrosk::engine
