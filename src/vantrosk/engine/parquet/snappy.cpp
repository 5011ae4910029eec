/*
 * Expands one raw Snappy block into a buffer whose size is fixed before any element is decoded.
 * The length at the head of the input must equal the caller's expected size; after it, a loop
 * reads tagged elements, each either a literal run copied from the input or a copy of bytes
 * already written. Input and output positions only move forward, and a malformed block throws
 * Damaged rather than returning partial output.
 */
#include "engine/parquet/snappy.hpp"

#include <cstring>

namespace vantrosk::engine::parquet {

namespace {

// n little-endian bytes at `p` (n <= 4).
std::uint32_t little_endian(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    }
    return value;
}

}  // namespace

std::vector<std::uint8_t> snappy_decompress(const std::uint8_t* input, std::size_t size, std::size_t expected)
{
    std::size_t in = 0;
    std::uint64_t declared = 0;
    for (int shift = 0;; shift += 7) {
        // Five groups of seven bits are the most a length may take, so shift stops at 28; 64 bits
        // hold even an oversized fifth group without losing bits before the comparison below.
        if (shift > 28 || in >= size) {
            throw Damaged("Snappy length malformed");
        }
        const std::uint8_t b = input[in++];
        declared |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if ((b & 0x80) == 0) {
            break;
        }
    }
    if (declared != expected) {
        throw Damaged("Snappy length differs from the page's");
    }
    // Tested before the allocation, so that a few input bytes cannot demand a huge buffer.
    if (declared > size * snappy_max_expansion) {
        throw Damaged("Snappy length beyond what its data can hold");
    }
    std::vector<std::uint8_t> output(static_cast<std::size_t>(declared));
    std::uint8_t* out = output.data();
    const std::size_t capacity = output.size();
    std::size_t written = 0;
    while (in < size) {
        const std::uint8_t tag = input[in++];
        std::size_t length = 0;
        std::size_t offset = 0;
        switch (tag & 3) {
            case 0: {
                std::size_t code = tag >> 2;
                if (code >= 60) {
                    // Codes 60 to 63 put the length in the next 1 to 4 bytes: code 61 followed by
                    // 0x2C 0x01 gives 300, hence 301 literal bytes.
                    const std::size_t bytes = code - 59;
                    if (bytes > size - in) {
                        throw Damaged("Snappy literal length cut short");
                    }
                    code = little_endian(input + in, bytes);
                    in += bytes;
                }
                length = code + 1;
                if (length > size - in) {
                    throw Damaged("Snappy literal beyond its data");
                }
                // written never exceeds capacity, so this subtraction cannot wrap.
                if (length > capacity - written) {
                    throw Damaged("Snappy output beyond its declared length");
                }
                std::memcpy(out + written, input + in, length);
                in += length;
                written += length;
                continue;
            }
            case 1:
                if (size - in < 1) {
                    throw Damaged("Snappy copy cut short");
                }
                length = 4 + ((tag >> 2) & 7);
                // The tag's top three bits are offset bits 8 to 10: tag 0x25 followed by 0x04
                // means length 5, offset 260.
                offset = (static_cast<std::size_t>(tag >> 5) << 8) | input[in];
                in += 1;
                break;
            case 2:
                if (size - in < 2) {
                    throw Damaged("Snappy copy cut short");
                }
                length = 1 + (tag >> 2);
                offset = little_endian(input + in, 2);
                in += 2;
                break;
            default:
                if (size - in < 4) {
                    throw Damaged("Snappy copy cut short");
                }
                length = 1 + (tag >> 2);
                offset = little_endian(input + in, 4);
                in += 4;
                break;
        }
        // An offset past written would read before the buffer's start, and zero would read bytes
        // not yet produced.
        if (offset == 0 || offset > written) {
            throw Damaged("Snappy copy from outside the output");
        }
        if (length > capacity - written) {
            throw Damaged("Snappy output beyond its declared length");
        }
        std::uint8_t* to = out + written;
        const std::uint8_t* from = to - offset;
        if (offset >= length) {
            std::memcpy(to, from, length);
        } else {
            // An overlapping copy repeats the last `offset` bytes.
            for (std::size_t i = 0; i < length; ++i) {
                // Must run forward one byte at a time, since later reads need bytes just stored:
                // after "ab", offset 2 and length 5 append "ababa".
                to[i] = from[i];
            }
        }
        written += length;
    }
    // The buffer starts zero-filled, so without this test a short stream would pass trailing zeros
    // off as data.
    if (written != capacity) {
        throw Damaged("Snappy output shorter than its declared length");
    }
    return output;
}

}  // namespace vantrosk::engine::parquet
