// A reader of Thrift's compact protocol over a byte range held in memory,
// as Parquet's footer and page headers are written. Every read checks the
// range and throws Damaged when the bytes run out or contradict themselves;
// nesting is limited so that crafted bytes cannot exhaust the stack.
#pragma once

#include "engine/parquet/parquet_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrosk::engine::parquet::thrift {

// The compact protocol's type codes, as written in field and list headers.
enum class Type : std::uint8_t {
    stop = 0,
    bool_true = 1,
    bool_false = 2,
    i8 = 3,
    i16 = 4,
    i32 = 5,
    i64 = 6,
    float64 = 7,
    binary = 8,
    list = 9,
    set = 10,
    map = 11,
    structure = 12,
};

struct ListHeader {
    Type element = Type::stop;
    std::size_t size = 0;  // never more than the bytes left, as each element takes one at least
};

class CompactReader {
public:
    static constexpr int max_depth = 32;

    CompactReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}

    std::size_t position() const noexcept { return position_; }
    std::size_t left() const noexcept { return size_ - position_; }

    // Reads one struct up to its stop field, calling on_field(id, type) for
    // each field; on_field reads the value with one of the readers below
    // or passes it to skip().
    template <class OnField>
    void read_struct(OnField&& on_field)
    {
        Nesting nesting(*this);
        int last_id = 0;
        for (;;) {
            const std::uint8_t header = byte();
            const auto type = static_cast<Type>(header & 0x0f);
            if (type == Type::stop) {
                return;
            }
            const int delta = header >> 4;
            const int id = delta != 0 ? last_id + delta : read_i16(Type::i16);
            if (id < -32768 || id > 32767) {
                throw Damaged("Thrift field id out of range");
            }
            last_id = id;
            on_field(static_cast<std::int16_t>(id), type);
        }
    }

    // A field's bool, carried by its type code.
    bool read_bool(Type type);
    // A list's (or set's) bool element: a byte of its own.
    bool read_bool_element();
    std::int8_t read_i8(Type type);
    std::int16_t read_i16(Type type);
    // Any integer type that fits, so that a writer choosing a wider code
    // than needed still reads.
    std::int32_t read_i32(Type type);
    std::int64_t read_i64(Type type);
    double read_double(Type type);
    // A view into the reader's bytes.
    std::string_view read_binary(Type type);
    ListHeader read_list(Type type);

    // Passes over a value of any type, containers and structs included.
    void skip(Type type);

private:
    class Nesting {
    public:
        explicit Nesting(CompactReader& reader) : reader_(reader)
        {
            if (++reader_.depth_ > max_depth) {
                throw Damaged("Thrift values nested too deep");
            }
        }
        ~Nesting() { --reader_.depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        CompactReader& reader_;
    };

    std::uint8_t byte();
    std::uint64_t varint(int max_bytes);
    std::int64_t zigzag(int max_bytes);
    void expect(Type type, Type wanted) const;

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    int depth_ = 0;
};

}  // namespace vantrosk::engine::parquet::thrift
