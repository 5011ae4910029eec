/*
 * Decodes compact-protocol values from a byte range through one cursor, position_, which only
 * moves forward. byte() and varint() do the basic bounded reading, zigzag() and the typed readers
 * build on them, and skip() walks unwanted values recursively with the same readers. A field's
 * value has to be read or skipped exactly once, straight after its header, or the next header is
 * taken from the wrong byte. A throw leaves the cursor wherever the read stopped, so decoding
 * cannot resume after one.
 */
#include "engine/parquet/thrift_compact.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace vantrosk::engine::parquet::thrift {

std::uint8_t CompactReader::byte()
{
    if (position_ >= size_) {
        throw Damaged("Thrift data cut short");
    }
    return data_[position_++];
}

// Collects seven bits per byte, lowest group first, until a byte without the high bit: 0xAC 0x02
// gives 44 + (2 << 7) = 300. max_bytes limits the encoded length, not the value, so narrower
// readers still check the range. Callers pass at most 10, which keeps the shift within 63.
std::uint64_t CompactReader::varint(int max_bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
        const std::uint8_t b = byte();
        const int shift = 7 * i;
        const std::uint64_t bits = b & 0x7f;
        // The last byte of a 64-bit varint carries a single bit.
        if (shift == 63 && bits > 1) {
            throw Damaged("Thrift varint overflows");
        }
        value |= bits << shift;
        if ((b & 0x80) == 0) {
            return value;
        }
    }
    throw Damaged("Thrift varint too long");
}

// Even raw values stand for non-negative numbers and odd ones for negative: 4 gives 2 ^ 0 = 2, and
// 3 gives 1 ^ -1 = -2. Shifting while still unsigned clears the top bit, so the cast cannot
// overflow.
std::int64_t CompactReader::zigzag(int max_bytes)
{
    const std::uint64_t raw = varint(max_bytes);
    return static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
}

void CompactReader::expect(Type type, Type wanted) const
{
    if (type != wanted) {
        throw Damaged("Thrift field of an unexpected type");
    }
}

bool CompactReader::read_bool(Type type)
{
    if (type == Type::bool_true) {
        return true;
    }
    if (type == Type::bool_false) {
        return false;
    }
    throw Damaged("Thrift field of an unexpected type");
}

bool CompactReader::read_bool_element()
{
    const std::uint8_t b = byte();
    // Both 0 and 2 read as false, and only 1 as true.
    if (b > 2) {
        throw Damaged("Thrift bool element out of range");
    }
    return b == 1;
}

std::int8_t CompactReader::read_i8(Type type)
{
    expect(type, Type::i8);
    return static_cast<std::int8_t>(byte());
}

std::int16_t CompactReader::read_i16(Type type)
{
    // A narrower code is handed down before any byte is read, because an i8 is one raw byte and
    // not a zigzag varint. The wider readers chain the same way, i64 to i32 to i16 to i8.
    if (type == Type::i8) {
        return read_i8(type);
    }
    expect(type, Type::i16);
    // Three bytes carry 21 bits, more than an i16 holds, hence the range check after decoding.
    const std::int64_t value = zigzag(3);
    if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max()) {
        throw Damaged("Thrift i16 out of range");
    }
    return static_cast<std::int16_t>(value);
}

std::int32_t CompactReader::read_i32(Type type)
{
    if (type == Type::i8 || type == Type::i16) {
        return read_i16(type);
    }
    expect(type, Type::i32);
    const std::int64_t value = zigzag(5);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw Damaged("Thrift i32 out of range");
    }
    return static_cast<std::int32_t>(value);
}

std::int64_t CompactReader::read_i64(Type type)
{
    if (type == Type::i8 || type == Type::i16 || type == Type::i32) {
        return read_i32(type);
    }
    expect(type, Type::i64);
    // Ten bytes cover all 64 bits and varint() rejects more, so no range check is needed here.
    return zigzag(10);
}

double CompactReader::read_double(Type type)
{
    expect(type, Type::float64);
    if (left() < 8) {
        throw Damaged("Thrift data cut short");
    }
    // Built from the lowest byte up by shifts, so the result does not depend on the host's byte
    // order.
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits |= static_cast<std::uint64_t>(data_[position_ + static_cast<std::size_t>(i)]) << (8 * i);
    }
    position_ += 8;
    return std::bit_cast<double>(bits);
}

std::string_view CompactReader::read_binary(Type type)
{
    expect(type, Type::binary);
    const std::uint64_t length = varint(5);
    // Compared with the bytes left, and before narrowing to size_t, so a huge length can neither
    // wrap the position nor be truncated into a small one.
    if (length > left()) {
        throw Damaged("Thrift binary beyond its data");
    }
    const std::string_view value(reinterpret_cast<const char*>(data_ + position_), static_cast<std::size_t>(length));
    position_ += static_cast<std::size_t>(length);
    return value;
}

ListHeader CompactReader::read_list(Type type)
{
    if (type != Type::list && type != Type::set) {
        throw Damaged("Thrift field of an unexpected type");
    }
    const std::uint8_t header = byte();
    ListHeader list;
    list.element = static_cast<Type>(header & 0x0f);
    // The high half of the header is the size and the low half the element type: 0x35 is three i32
    // elements. A size of 15 means that the real size follows as a varint.
    std::uint64_t size = header >> 4;
    if (size == 15) {
        size = varint(5);
    }
    if (size > left()) {
        throw Damaged("Thrift list longer than its data");
    }
    // An empty list may carry any element code, since no element will be read with it.
    if (size > 0 &&
        (list.element == Type::stop || static_cast<int>(list.element) > static_cast<int>(Type::structure))) {
        throw Damaged("Thrift list of an unknown type");
    }
    list.size = static_cast<std::size_t>(size);
    return list;
}

void CompactReader::skip(Type type)
{
    switch (type) {
        case Type::bool_true:
        case Type::bool_false:
            return;
        case Type::i8:
            byte();
            return;
        case Type::i16:
        case Type::i32:
        case Type::i64:
            // One call serves all three widths: only the length matters here, so the value's range
            // is not checked.
            varint(10);
            return;
        case Type::float64:
            read_double(type);
            return;
        case Type::binary:
            read_binary(type);
            return;
        case Type::list:
        case Type::set: {
            Nesting nesting(*this);
            const ListHeader list = read_list(type);
            for (std::size_t i = 0; i < list.size; ++i) {
                // As an element a bool occupies a byte, whereas skip() would consume nothing for
                // its type code and lose the position.
                if (list.element == Type::bool_true || list.element == Type::bool_false) {
                    read_bool_element();
                } else {
                    skip(list.element);
                }
            }
            return;
        }
        case Type::map: {
            Nesting nesting(*this);
            const std::uint64_t size = varint(5);
            // An empty map is the size byte alone; reading a types byte here would swallow the
            // next field's header.
            if (size == 0) {
                return;
            }
            // Each entry takes at least two bytes. Halving the bytes left avoids the overflow that
            // doubling the size could cause.
            if (size > left() / 2) {
                throw Damaged("Thrift map longer than its data");
            }
            const std::uint8_t kinds = byte();
            const auto key = static_cast<Type>(kinds >> 4);
            const auto value = static_cast<Type>(kinds & 0x0f);
            for (const Type kind : {key, value}) {
                if (kind == Type::stop || static_cast<int>(kind) > static_cast<int>(Type::structure)) {
                    throw Damaged("Thrift map of an unknown type");
                }
            }
            for (std::uint64_t i = 0; i < size; ++i) {
                for (const Type kind : {key, value}) {
                    if (kind == Type::bool_true || kind == Type::bool_false) {
                        read_bool_element();
                    } else {
                        skip(kind);
                    }
                }
            }
            return;
        }
        case Type::structure:
            // read_struct() takes its own Nesting guard, so this case needs none.
            read_struct([&](std::int16_t, Type field) { skip(field); });
            return;
        case Type::stop:
            break;
    }
    // Reached for stop and for codes above structure, which match no case.
    throw Damaged("Thrift value of an unknown type");
}

}  // namespace vantrosk::engine::parquet::thrift
