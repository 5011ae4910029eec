// Snappy's raw format (no framing), as Parquet's SNAPPY codec stores a page:
// the uncompressed length as a varint, then literals and back-references.
// Every element is checked against the input and the output so far; any
// inconsistency throws Damaged.
#pragma once

#include "engine/parquet/parquet_file.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrosk::engine::parquet {

// The most output one byte of input can stand for (a 3-byte copy of 64
// bytes), so that a declared length can be judged before anything is
// allocated.
inline constexpr std::size_t snappy_max_expansion = 22;

// Decompresses `size` bytes at `input`, which must hold exactly `expected`
// bytes once decompressed (the length the page header gives).
std::vector<std::uint8_t> snappy_decompress(const std::uint8_t* input, std::size_t size, std::size_t expected);

}  // namespace vantrosk::engine::parquet
