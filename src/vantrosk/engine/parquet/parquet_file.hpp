// Plain Parquet files read without pyarrow: the footer (the file's layout)
// and the flat numeric columns of a row group, decoded into vectors. The
// subset taken is what the usual writers (pyarrow, DuckDB, polars, Spark)
// write for flat numeric columns: PLAIN and dictionary encodings, data pages
// v1 and v2, uncompressed or Snappy. Anything else raises Unsupported, so
// that the caller reads the file another way; a file whose bytes contradict
// themselves raises Damaged. No function here touches the interpreter: all
// run with the GIL released, any number at once on one Layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrosk::engine::parquet {

struct Unsupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Damaged : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parquet's physical types, by their numbers in the format.
enum class Physical : int {
    boolean = 0,
    int32 = 1,
    int64 = 2,
    int96 = 3,
    float32 = 4,
    float64 = 5,
    byte_array = 6,
    fixed_len_byte_array = 7
};

// A column of the file's schema that is a leaf directly below the root.
struct LeafColumn {
    std::string name;
    Physical physical = Physical::int64;
    bool optional = false;  // may hold nulls (repetition OPTIONAL)
    // Set for an INT64 (or INT32 legacy) timestamp: ticks per second (1000,
    // 1000000 or 1000000000) and whether the instants are UTC-adjusted.
    std::int64_t timestamp_ticks_per_second = 0;
    bool timestamp_utc = false;
    // Set for an integer logical or converted type (INT(8..64, signed or
    // not)); none for a plain INT32/INT64.
    std::optional<int> integer_bits;
    bool integer_signed = true;
    // Any other logical or converted type (DATE, TIME, DECIMAL, strings...):
    // the column is not a plain number.
    bool other_logical_type = false;
};

struct ColumnChunk {
    Physical physical = Physical::int64;
    int codec = 0;  // 0 UNCOMPRESSED, 1 SNAPPY, 2 GZIP, ...
    std::vector<int> encodings;
    std::int64_t num_values = 0;
    std::int64_t data_page_offset = 0;
    std::optional<std::int64_t> dictionary_page_offset;
    std::int64_t total_compressed_size = 0;
    std::optional<std::int64_t> null_count;  // from the statistics
    // Statistics' min and max (min_value/max_value, or the deprecated
    // min/max where the column's sort order makes them valid) as int64, for
    // INT32/INT64 columns with no logical type or a signed integer one.
    std::optional<std::int64_t> min_int, max_int;
};

struct RowGroup {
    std::int64_t rows = 0;
    std::vector<ColumnChunk> columns;  // one per LeafColumn, in schema order
};

struct Layout {
    std::string path;
    std::int64_t rows = 0;
    std::vector<LeafColumn> columns;  // only files whose schema is flat: nested fields raise Unsupported
    std::vector<RowGroup> groups;
    std::int64_t data_end = 0;  // where the footer starts: no column chunk reaches past it
};

// Reads and checks the footer. Unsupported for nested schemas, encrypted
// footers and other layouts out of scope; Damaged for a truncated or
// malformed file; std::system_error when the file cannot be opened or read.
Layout read_layout(const std::string& path);

// One column chunk decoded. Integers (INT32, INT64, signed or not as the
// file says; unsigned 64-bit values above INT64_MAX raise Unsupported) go
// into ints, FLOAT and DOUBLE into floats, one entry per row, nulls as 0
// with valid[row] == 0. valid is empty when every row holds a value.
struct Values {
    std::vector<std::int64_t> ints;
    std::vector<double> floats;
    std::vector<std::uint8_t> valid;
    std::size_t nulls = 0;
};

// Decodes column `column` of row group `group` (reading the file at
// layout.path with pread); Unsupported for a codec or encoding out of scope,
// Damaged for pages that contradict the footer or themselves.
void decode(const Layout& layout, std::size_t group, std::size_t column, Values& out);

}  // namespace vantrosk::engine::parquet
