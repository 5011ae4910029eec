/*
 * Parses the footer of a Parquet file into a Layout and decodes single column chunks into vectors
 * of int64 or double. read_layout() checks the magic, reads schema, row groups and statistics, and
 * makes sure the chunks lie within the file's data. decode() later opens the file again and reads
 * one chunk whole; decode_chunk() walks its pages and a ChunkDecoder turns their levels and values
 * into rows. Damaged is thrown where a file breaks the format or its own numbers, Unsupported
 * where it uses something this code does not read.
 */
#include "engine/parquet/parquet_file.hpp"

#include "engine/parquet/snappy.hpp"
#include "engine/parquet/thrift_compact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace vantrosk::engine::parquet {

namespace {

using thrift::CompactReader;
using thrift::Type;

// Also the lowest offset a column chunk may have, as the leading magic fills bytes 0 to 3.
constexpr std::size_t magic_size = 4;
constexpr std::size_t tail_size = 8;  // footer length and magic

// Encodings and codecs by their numbers in the format.
constexpr int plain = 0;
// The older code for dictionary data: on a data page it means the same as rle_dictionary, on a
// dictionary page the same as plain.
constexpr int plain_dictionary = 2;
constexpr int rle = 3;
constexpr int rle_dictionary = 8;
constexpr int uncompressed = 0;
constexpr int snappy = 1;

// Owns one descriptor and is therefore not copied: two owners would close the same number twice.
// Reads go by absolute offset, so none depends on where the last one ended.
class File {
public:
    explicit File(const std::string& path) : path_(path)
    {
        // A signal can break open() off before it has opened anything; it is then simply tried
        // again.
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), path);
        }
    }
    // fd_ is a valid descriptor here, since the destructor does not run when the constructor
    // throws.
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t size() const
    {
        struct stat facts{};
        if (::fstat(fd_, &facts) != 0) {
            throw std::system_error(errno, std::generic_category(), path_);
        }
        // The footer is found from the file's end, and for a pipe or a device st_size does not
        // tell where that is.
        if (!S_ISREG(facts.st_mode)) {
            throw Damaged("not a regular file: " + path_);
        }
        return static_cast<std::uint64_t>(facts.st_size);
    }

    // Exactly `size` bytes from `offset`; a file shorter than that is
    // damaged (or was cut since its footer was read).
    void read(std::uint64_t offset, std::uint8_t* to, std::size_t size) const
    {
        // pread may give fewer bytes than asked for, so to, size and offset move on together until
        // nothing is left. Zero bytes mean the end of the file; without the throw below the loop
        // would not end.
        while (size > 0) {
            const ssize_t got = ::pread(fd_, to, size, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), path_);
            }
            if (got == 0) {
                throw Damaged("file shorter than its footer says");
            }
            to += got;
            size -= static_cast<std::size_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Puts the value together from little-endian bytes, whatever the machine's own order, and p needs
// no alignment. The bytes 01 02 00 00 give 513.
std::uint32_t load32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t load64(const std::uint8_t* p)
{
    return static_cast<std::uint64_t>(load32(p)) | static_cast<std::uint64_t>(load32(p + 4)) << 32;
}

// ---- The footer ----

struct SchemaElement {
    // Missing for a group, which has children instead; leaf_of() refuses a leaf without it.
    std::optional<int> type;
    std::optional<int> repetition;
    std::string name;
    std::optional<std::int32_t> children;
    std::optional<int> converted;
    bool logical = false;  // a logical type is given: it wins over the converted one
    LeafColumn facts;      // what the logical type says
};

// Kept as raw bytes, since their meaning depends on the column's type, which comes from the
// schema. The views own nothing, so the integers are taken from them before read_file_meta_data()
// returns.
struct RawStatistics {
    std::optional<std::string_view> min, max, min_value, max_value;
};

// The unit is a union whose field id alone tells it: 1 for milliseconds, 2 for microseconds, 3 for
// nanoseconds. The struct inside is still skipped, to move the reader past it. With another id the
// ticks stay 0, which read_logical_type() takes for an unknown type.
void read_time_unit(CompactReader& reader, LeafColumn& leaf)
{
    reader.read_struct([&](std::int16_t id, Type type) {
        static constexpr std::int64_t ticks[] = {1000, 1000000, 1000000000};
        if (id >= 1 && id <= 3 && type == Type::structure) {
            leaf.timestamp_ticks_per_second = ticks[id - 1];
        }
        reader.skip(type);
    });
}

// Only timestamps and integers are understood. Any other type, an unknown time unit or a width
// such as 24 bits resets leaf and sets other_logical_type, so that no half-read facts stay behind.
void read_logical_type(CompactReader& reader, LeafColumn& leaf)
{
    bool known = false;
    reader.read_struct([&](std::int16_t id, Type type) {
        if (id == 8 && type == Type::structure) {  // TIMESTAMP
            reader.read_struct([&](std::int16_t field, Type field_type) {
                if (field == 1) {
                    leaf.timestamp_utc = reader.read_bool(field_type);
                } else if (field == 2 && field_type == Type::structure) {
                    read_time_unit(reader, leaf);
                } else {
                    reader.skip(field_type);
                }
            });
            known = leaf.timestamp_ticks_per_second != 0;
        } else if (id == 10 && type == Type::structure) {  // INTEGER
            std::optional<int> bits;
            reader.read_struct([&](std::int16_t field, Type field_type) {
                if (field == 1) {
                    bits = reader.read_i8(field_type);
                } else if (field == 2) {
                    leaf.integer_signed = reader.read_bool(field_type);
                } else {
                    reader.skip(field_type);
                }
            });
            if (bits && (*bits == 8 || *bits == 16 || *bits == 32 || *bits == 64)) {
                leaf.integer_bits = bits;
                known = true;
            }
        } else {
            reader.skip(type);
        }
    });
    if (!known) {
        leaf = LeafColumn{};
        leaf.other_logical_type = true;
    }
}

// Takes the fields by id, in whatever order they come. Those not needed must be skipped, or the
// reader would take their bytes for the next field.
SchemaElement read_schema_element(CompactReader& reader)
{
    SchemaElement element;
    reader.read_struct([&](std::int16_t id, Type type) {
        switch (id) {
            case 1:
                element.type = reader.read_i32(type);
                break;
            case 3:
                element.repetition = reader.read_i32(type);
                break;
            case 4:
                element.name = reader.read_binary(type);
                break;
            case 5:
                element.children = reader.read_i32(type);
                break;
            case 6:
                element.converted = reader.read_i32(type);
                break;
            case 10:
                if (type != Type::structure) {
                    throw Damaged("logical type of an unexpected type");
                }
                element.logical = true;
                read_logical_type(reader, element.facts);
                break;
            default:
                reader.skip(type);
        }
    });
    return element;
}

// The converted type, for files (or columns) written without a logical one.
void apply_converted_type(int converted, LeafColumn& leaf)
{
    if (converted == 9 || converted == 10) {  // TIMESTAMP_MILLIS, TIMESTAMP_MICROS
        leaf.timestamp_ticks_per_second = converted == 9 ? 1000 : 1000000;
        // The converted types have no flag for local time; the format defines them as UTC.
        leaf.timestamp_utc = true;
    } else if (converted >= 11 && converted <= 18) {  // UINT_8..UINT_64, INT_8..INT_64
        static constexpr int bits[] = {8, 16, 32, 64};
        // The eight codes are four unsigned widths followed by four signed ones: 13 gives bits[2],
        // an unsigned 32, and 17 gives bits[6 % 4], a signed 32.
        leaf.integer_bits = bits[(converted - 11) % 4];
        leaf.integer_signed = converted >= 15;
    } else {
        leaf.other_logical_type = true;
    }
}

// Lets only flat columns through. Repetition 2 is a valid code for something not read here, so it
// is tested before the range check and reported as Unsupported instead of Damaged.
LeafColumn leaf_of(const SchemaElement& element)
{
    if (element.children) {
        throw Unsupported("nested column: " + element.name);
    }
    if (element.repetition && *element.repetition == 2) {
        throw Unsupported("repeated column: " + element.name);
    }
    if (!element.type || *element.type < 0 || *element.type > 7) {
        throw Damaged("leaf column without a physical type: " + element.name);
    }
    if (element.repetition && (*element.repetition < 0 || *element.repetition > 2)) {
        throw Damaged("unknown repetition of " + element.name);
    }
    // A logical type replaces the converted one wholly, even if it is one that read_logical_type()
    // does not understand.
    LeafColumn leaf = element.logical ? element.facts : LeafColumn{};
    if (!element.logical && element.converted) {
        apply_converted_type(*element.converted, leaf);
    }
    leaf.name = element.name;
    leaf.physical = static_cast<Physical>(*element.type);
    // A column without a repetition counts as required, so no definition levels are read for it.
    leaf.optional = element.repetition && *element.repetition == 1;
    return leaf;
}

// The null count goes straight into the chunk, as it means the same for any type, while the min
// and max bytes are given back raw. Fields 1 and 2 are the older pair, 5 and 6 the newer; a file
// may carry both.
RawStatistics read_statistics(CompactReader& reader, ColumnChunk& chunk)
{
    RawStatistics raw;
    reader.read_struct([&](std::int16_t id, Type type) {
        switch (id) {
            case 1:
                raw.max = reader.read_binary(type);
                break;
            case 2:
                raw.min = reader.read_binary(type);
                break;
            case 3:
                chunk.null_count = reader.read_i64(type);
                if (*chunk.null_count < 0) {
                    throw Damaged("negative null count");
                }
                break;
            case 5:
                raw.max_value = reader.read_binary(type);
                break;
            case 6:
                raw.min_value = reader.read_binary(type);
                break;
            default:
                reader.skip(type);
        }
    });
    return raw;
}

// Fields may come in any order or not at all, so type and offset note what was seen. Without the
// check at the end, the chunk's starting values would pass for what the file says.
void read_column_meta_data(CompactReader& reader, ColumnChunk& chunk, RawStatistics& raw)
{
    bool type = false, offset = false;
    reader.read_struct([&](std::int16_t id, Type field) {
        switch (id) {
            case 1: {
                const std::int32_t physical = reader.read_i32(field);
                // Checked before the cast, so that Physical holds one of the format's eight codes,
                // 0 to 7.
                if (physical < 0 || physical > 7) {
                    throw Damaged("unknown physical type");
                }
                chunk.physical = static_cast<Physical>(physical);
                type = true;
                break;
            }
            case 2: {
                const thrift::ListHeader list = reader.read_list(field);
                chunk.encodings.reserve(list.size);
                for (std::size_t i = 0; i < list.size; ++i) {
                    chunk.encodings.push_back(reader.read_i32(list.element));
                }
                break;
            }
            case 4:
                chunk.codec = reader.read_i32(field);
                break;
            case 5:
                chunk.num_values = reader.read_i64(field);
                break;
            case 7:
                chunk.total_compressed_size = reader.read_i64(field);
                break;
            case 9:
                chunk.data_page_offset = reader.read_i64(field);
                offset = true;
                break;
            case 11:
                chunk.dictionary_page_offset = reader.read_i64(field);
                break;
            case 12:
                if (field != Type::structure) {
                    throw Damaged("statistics of an unexpected type");
                }
                raw = read_statistics(reader, chunk);
                break;
            default:
                reader.skip(field);
        }
    });
    if (!type || !offset) {
        throw Damaged("column chunk without its type or offset");
    }
}

void read_column_chunk(CompactReader& reader, ColumnChunk& chunk, RawStatistics& raw)
{
    bool meta_data = false;
    reader.read_struct([&](std::int16_t id, Type type) {
        switch (id) {
            case 1:
                // The field names the file that holds the data; an empty name counts as this file.
                if (!reader.read_binary(type).empty()) {
                    throw Unsupported("column data in another file");
                }
                break;
            case 3:
                if (type != Type::structure) {
                    throw Damaged("column metadata of an unexpected type");
                }
                read_column_meta_data(reader, chunk, raw);
                meta_data = true;
                break;
            // Either field marks an encrypted column, which is refused at once, whatever else the
            // chunk says.
            case 8:
            case 9:
                throw Unsupported("encrypted column");
            default:
                reader.skip(type);
        }
    });
    if (!meta_data) {
        throw Damaged("column chunk without metadata");
    }
}

// Fills raw in step with group.columns, so raw[i] belongs to columns[i]; read_file_meta_data()
// pairs them up again by that index.
void read_row_group(CompactReader& reader, RowGroup& group, std::vector<RawStatistics>& raw)
{
    bool rows = false;
    reader.read_struct([&](std::int16_t id, Type type) {
        if (id == 1) {
            const thrift::ListHeader list = reader.read_list(type);
            // An empty list passes whatever element type it names, since no element is read from
            // it.
            if (list.element != Type::structure && list.size > 0) {
                throw Damaged("column chunks of an unexpected type");
            }
            group.columns.resize(list.size);
            raw.resize(list.size);
            for (std::size_t i = 0; i < list.size; ++i) {
                read_column_chunk(reader, group.columns[i], raw[i]);
            }
        } else if (id == 3) {
            group.rows = reader.read_i64(type);
            rows = true;
        } else {
            reader.skip(type);
        }
    });
    if (!rows || group.rows < 0) {
        throw Damaged("row group without a row count");
    }
}

// Min and max where they are integers ordered as signed ones.
void apply_statistics(const LeafColumn& leaf, const RawStatistics& raw, ColumnChunk& chunk)
{
    const bool integer = leaf.physical == Physical::int32 || leaf.physical == Physical::int64;
    const bool plain_number = leaf.timestamp_ticks_per_second == 0 && !leaf.other_logical_type &&
                              (!leaf.integer_bits || leaf.integer_signed);
    // min_int and max_int stay unset for these columns, which their users must read as not known.
    if (!integer || !plain_number) {
        return;
    }
    // The bytes must be exactly as wide as the column's type. An int32 is sign-extended, so ff ff
    // ff ff gives -1; a missing statistic stays missing.
    auto value_of = [&](const std::optional<std::string_view>& bytes) -> std::optional<std::int64_t> {
        if (!bytes) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes->data());
        if (leaf.physical == Physical::int32) {
            if (bytes->size() != 4) {
                throw Damaged("statistics of the wrong size");
            }
            return static_cast<std::int32_t>(load32(p));
        }
        if (bytes->size() != 8) {
            throw Damaged("statistics of the wrong size");
        }
        return static_cast<std::int64_t>(load64(p));
    };
    // The older min and max step in only where the newer field is missing, each end on its own.
    // For signed integers both follow the same order.
    chunk.min_int = value_of(raw.min_value ? raw.min_value : raw.min);
    chunk.max_int = value_of(raw.max_value ? raw.max_value : raw.max);
}

// Parses the whole footer first and checks it afterwards: fields may come in any order, and the
// row groups and statistics can only be judged against the schema. The layout's path and data_end
// are left to read_layout().
Layout read_file_meta_data(const std::uint8_t* data, std::size_t size)
{
    CompactReader reader(data, size);
    std::vector<SchemaElement> schema;
    std::vector<std::vector<RawStatistics>> raw;
    Layout layout;
    bool rows = false;
    reader.read_struct([&](std::int16_t id, Type type) {
        switch (id) {
            case 2: {
                const thrift::ListHeader list = reader.read_list(type);
                if (list.element != Type::structure && list.size > 0) {
                    throw Damaged("schema of an unexpected type");
                }
                schema.reserve(list.size);
                for (std::size_t i = 0; i < list.size; ++i) {
                    schema.push_back(read_schema_element(reader));
                }
                break;
            }
            case 3:
                layout.rows = reader.read_i64(type);
                rows = true;
                break;
            case 4: {
                const thrift::ListHeader list = reader.read_list(type);
                if (list.element != Type::structure && list.size > 0) {
                    throw Damaged("row groups of an unexpected type");
                }
                layout.groups.resize(list.size);
                raw.resize(list.size);
                for (std::size_t i = 0; i < list.size; ++i) {
                    read_row_group(reader, layout.groups[i], raw[i]);
                }
                break;
            }
            case 8:
                throw Unsupported("encrypted columns");
            default:
                reader.skip(type);
        }
    });
    if (!rows || layout.rows < 0) {
        throw Damaged("footer without a row count");
    }
    if (schema.empty()) {
        throw Damaged("footer without a schema");
    }
    // The schema is a tree written out flat, root first. As leaf_of() refuses groups, the elements
    // after the root must be its direct children, and their number must be the one it gives.
    const SchemaElement& root = schema.front();
    for (std::size_t i = 1; i < schema.size(); ++i) {
        layout.columns.push_back(leaf_of(schema[i]));
    }
    if (!root.children || static_cast<std::size_t>(*root.children) != layout.columns.size() || *root.children < 0) {
        throw Damaged("schema's root does not count its columns");
    }
    std::int64_t total = 0;
    for (std::size_t g = 0; g < layout.groups.size(); ++g) {
        RowGroup& group = layout.groups[g];
        if (group.columns.size() != layout.columns.size()) {
            throw Damaged("row group with a column count unlike the schema's");
        }
        // The counts come from the file and may each be near the int64 limit, where a plain signed
        // addition would be undefined.
        if (__builtin_add_overflow(total, group.rows, &total)) {
            throw Damaged("row counts overflow");
        }
        for (std::size_t c = 0; c < group.columns.size(); ++c) {
            ColumnChunk& chunk = group.columns[c];
            const LeafColumn& leaf = layout.columns[c];
            // The type stands in the schema and again in the chunk. decode() goes by the schema's,
            // so a difference would have values read at the wrong width or as the wrong kind.
            if (chunk.physical != leaf.physical) {
                throw Damaged("column chunk of a type unlike its column's");
            }
            // Later code casts these to unsigned types, where -1 would become a huge size or
            // offset.
            if (chunk.num_values < 0 || chunk.total_compressed_size < 0 || chunk.data_page_offset < 0 ||
                (chunk.dictionary_page_offset && *chunk.dictionary_page_offset < 0)) {
                throw Damaged("negative column chunk sizes");
            }
            apply_statistics(leaf, raw[g][c], chunk);
        }
    }
    if (total != layout.rows) {
        throw Damaged("row groups' rows do not add up to the file's");
    }
    return layout;
}

// ---- Pages ----

// Fills `count` values of the RLE / bit-packed hybrid at [data, data + size).
void read_hybrid(const std::uint8_t* data, std::size_t size, int width, std::uint32_t* out, std::size_t count)
{
    // A repeated value is stored in whole bytes: one for widths 1 to 8, two for 9 to 16, none for
    // width 0.
    const std::size_t value_bytes = (static_cast<std::size_t>(width) + 7) / 8;
    std::size_t at = 0, done = 0;
    while (done < count) {
        std::uint64_t header = 0;
        // The run header is a varint of seven bits a byte, low bits first, here at most five
        // bytes. Its lowest bit picks the kind of run: 06 means one value three times, 03 means
        // one group of eight packed values.
        for (int shift = 0;; shift += 7) {
            if (shift > 28 || at >= size) {
                throw Damaged("levels or indices cut short");
            }
            const std::uint8_t b = data[at++];
            header |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                break;
            }
        }
        if ((header & 1) == 0) {
            const std::uint64_t run = header >> 1;
            if (value_bytes > size - at) {
                throw Damaged("levels or indices cut short");
            }
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < value_bytes; ++i) {
                value |= static_cast<std::uint32_t>(data[at + i]) << (8 * i);
            }
            at += value_bytes;
            // A run may be longer than what is still wanted, and the rest of it is dropped. A run
            // of length 0 fills nothing but has used up its header, so the loop still moves on and
            // stops at the end of the data at the latest.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(run, count - done));
            std::fill(out + done, out + done + take, value);
            done += take;
        } else {
            const std::uint64_t groups = header >> 1;
            const std::uint64_t bytes = groups * static_cast<std::uint64_t>(width);  // groups < 2^35, width <= 32
            // The last run may be cut after the values it needs.
            const std::uint64_t values = std::min<std::uint64_t>(groups * 8, count - done);
            // Rounded up to whole bytes: five values of width 3 are 15 bits, so 2 bytes must be
            // there, although the full group of eight takes 3.
            const std::uint64_t needed = (values * static_cast<std::uint64_t>(width) + 7) / 8;
            if (needed > size - at) {
                throw Damaged("levels or indices cut short");
            }
            const std::uint8_t* run = data + at;
            const std::size_t readable = size - at;  // bytes of the page from `run` on
            std::uint64_t bit = 0;
            std::uint64_t i = 0;
            // Eight bytes at a time while eight lie within the page: a value of up to 32
            // bits at any bit offset fits in one 64-bit load.
            const std::uint64_t mask = width == 32 ? 0xffffffffull : (1ull << width) - 1;
            for (; i < values && (bit >> 3) + 8 <= readable; ++i) {
                // With width 3 the third value starts at bit 6: the load begins at byte 0, is
                // shifted right by 6 and masked with 7, which joins bits from bytes 0 and 1.
                out[done++] = static_cast<std::uint32_t>((load64(run + (bit >> 3)) >> (bit & 7)) & mask);
                bit += static_cast<std::uint64_t>(width);
            }
            // Near the end of the data an eight-byte load would read past it, so the last values
            // are put together byte by byte. A value of width 3 at bit 6 takes two bits from the
            // first byte, then one from the next, placed at got = 2.
            for (; i < values; ++i) {
                std::uint32_t value = 0;
                for (int got = 0; got < width;) {
                    const int shift = static_cast<int>(bit & 7);
                    const int bits = std::min(8 - shift, width - got);
                    value |= static_cast<std::uint32_t>((run[bit >> 3] >> shift) & ((1u << bits) - 1)) << got;
                    got += bits;
                    bit += static_cast<std::uint64_t>(bits);
                }
                out[done++] = value;
            }
            // Moves past the whole run, its padding included, but stops at the end of the data
            // when the run was cut short.
            at += static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size - at));
        }
    }
}

// In the number fields -1 stands for a value the header did not give, so one test for negative
// numbers catches missing and bad ones alike.
struct PageHeader {
    int type = -1;
    std::int32_t uncompressed_size = -1;
    std::int32_t compressed_size = -1;
    std::int32_t num_values = -1;
    int encoding = -1;
    // Only the header of a DATA_PAGE sets this, and decode_chunk() looks at it only there.
    int definition_encoding = rle;
    // v2 only
    std::int32_t num_nulls = -1;
    std::int32_t num_rows = -1;
    std::int32_t definition_bytes = 0;
    std::int32_t repetition_bytes = 0;
    // The flag may be left out, and the format then takes the values as compressed.
    bool compressed = true;
    bool has_details = false;
};

PageHeader read_page_header(CompactReader& reader)
{
    PageHeader page;
    // The details are a nested struct whose field id depends on the kind of page: 5 for a data
    // page, 7 for a dictionary page, 8 for a v2 data page. has_details lets decode_chunk() refuse
    // a header that has none of them.
    auto details = [&](Type type, auto&& on_field) {
        if (type != Type::structure) {
            throw Damaged("page header of an unexpected type");
        }
        page.has_details = true;
        reader.read_struct(on_field);
    };
    reader.read_struct([&](std::int16_t id, Type type) {
        switch (id) {
            case 1:
                page.type = reader.read_i32(type);
                break;
            case 2:
                page.uncompressed_size = reader.read_i32(type);
                break;
            case 3:
                page.compressed_size = reader.read_i32(type);
                break;
            case 5:
                details(type, [&](std::int16_t field, Type field_type) {
                    if (field == 1) {
                        page.num_values = reader.read_i32(field_type);
                    } else if (field == 2) {
                        page.encoding = reader.read_i32(field_type);
                    } else if (field == 3) {
                        page.definition_encoding = reader.read_i32(field_type);
                    } else {
                        reader.skip(field_type);
                    }
                });
                break;
            case 7:
                details(type, [&](std::int16_t field, Type field_type) {
                    if (field == 1) {
                        page.num_values = reader.read_i32(field_type);
                    } else if (field == 2) {
                        page.encoding = reader.read_i32(field_type);
                    } else {
                        reader.skip(field_type);
                    }
                });
                break;
            case 8:
                details(type, [&](std::int16_t field, Type field_type) {
                    switch (field) {
                        case 1:
                            page.num_values = reader.read_i32(field_type);
                            break;
                        case 2:
                            page.num_nulls = reader.read_i32(field_type);
                            break;
                        case 3:
                            page.num_rows = reader.read_i32(field_type);
                            break;
                        case 4:
                            page.encoding = reader.read_i32(field_type);
                            break;
                        case 5:
                            page.definition_bytes = reader.read_i32(field_type);
                            break;
                        case 6:
                            page.repetition_bytes = reader.read_i32(field_type);
                            break;
                        case 7:
                            page.compressed = reader.read_bool(field_type);
                            break;
                        default:
                            reader.skip(field_type);
                    }
                });
                break;
            default:
                reader.skip(type);
        }
    });
    if (page.uncompressed_size < 0 || page.compressed_size < 0) {
        throw Damaged("page header without its sizes");
    }
    return page;
}

// The values of one column: converts what the file holds into T (int64 or
// double), remembering the dictionary and where the next row goes.
template <class T>
class ChunkDecoder {
public:
    // Keeps references to leaf, values and out, which must outlive the decoder. values is the
    // vector within out that fits T, so both are filled together.
    ChunkDecoder(const LeafColumn& leaf, std::int64_t rows, std::vector<T>& values, Values& out)
        : leaf_(leaf), rows_(static_cast<std::size_t>(rows)), values_(values), out_(out)
    {
        // INT32 and FLOAT take four bytes a value; the other two types that decode() lets through
        // take eight.
        width_ = leaf.physical == Physical::int32 || leaf.physical == Physical::float32 ? 4 : 8;
        unsigned_ = leaf.integer_bits && !leaf.integer_signed;
        // No copy as pages come; a footer claiming more rows than that reserves no more.
        values_.reserve(std::min<std::size_t>(rows_, std::size_t{1} << 24));
    }

    void dictionary(const std::uint8_t* data, std::size_t size, std::int32_t count)
    {
        // The indices of the data pages refer to one dictionary for the whole chunk, so it may
        // come only once and before the first of them.
        if (have_dictionary_ || started_) {
            throw Damaged("dictionary page out of place");
        }
        if (count < 0 || static_cast<std::uint64_t>(count) > size / width_) {
            throw Damaged("dictionary beyond its page");
        }
        // Entries are converted once here and later copied by index. checked() waits until an
        // index uses an entry, so an unused one beyond int64 does not stop the read.
        dictionary_.resize(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < dictionary_.size(); ++i) {
            dictionary_[i] = convert(data + i * width_);
        }
        have_dictionary_ = true;
    }

    // One data page: `levels` (width 1, `levels_size` bytes) for an
    // optional column, then the values in `encoding`. Gives the page's nulls.
    std::size_t page(std::int32_t count, const std::uint8_t* levels, std::size_t levels_size, const std::uint8_t* data,
                     std::size_t size, int encoding)
    {
        started_ = true;
        // done_ never passes rows_, because of this very test, so the subtraction cannot wrap.
        if (count < 0 || static_cast<std::uint64_t>(count) > rows_ - done_) {
            throw Damaged("data pages hold more rows than their row group");
        }
        const auto n = static_cast<std::size_t>(count);
        // A required column has no levels and each of its rows has a value. In an optional one
        // level 1 is a value and level 0 a null, so the sum of the levels counts the values
        // stored: 1 0 1 makes 2.
        std::size_t present = n;
        if (leaf_.optional) {
            levels_.resize(n);
            read_hybrid(levels, levels_size, 1, levels_.data(), n);
            present = 0;
            for (const std::uint32_t level : levels_) {
                // A repeated level is stored in a whole byte even at width 1, so it can be larger
                // than 1.
                if (level > 1) {
                    throw Damaged("definition level out of range");
                }
                present += level;
            }
        }
        if (values_.size() < done_ + n) {
            values_.resize(done_ + n);
        }
        // Taken after the resize, which may move the vector's memory.
        T* to = values_.data() + done_;
        // Values are read into the page's first `present` slots, then
        // spread out to their rows from the back.
        if (encoding == plain) {
            // Nulls take no room among the values, so the page is measured against present and not
            // n. Dividing by the width also avoids a product that could overflow.
            if (present > size / width_) {
                throw Damaged("plain values beyond their page");
            }
            for (std::size_t i = 0; i < present; ++i) {
                to[i] = checked(convert(data + i * width_));
            }
        } else if (encoding == plain_dictionary || encoding == rle_dictionary) {
            if (!have_dictionary_) {
                throw Damaged("dictionary-encoded page without a dictionary");
            }
            // The first byte gives the bit width of the indices, which are read into 32-bit
            // numbers.
            if (size < 1 || data[0] > 32) {
                throw Damaged("dictionary indices' bit width out of range");
            }
            indices_.resize(present);
            read_hybrid(data + 1, size - 1, data[0], indices_.data(), present);
            for (std::size_t i = 0; i < present; ++i) {
                // The bit width alone does not keep indices in range: a dictionary of 5 entries
                // needs 3 bits, and these reach up to 7.
                if (indices_[i] >= dictionary_.size()) {
                    throw Damaged("dictionary index out of range");
                }
                to[i] = checked(dictionary_[indices_[i]]);
            }
        } else {
            throw Unsupported("encoding " + std::to_string(encoding));
        }
        const std::size_t nulls = n - present;
        if (leaf_.optional && nulls == 0 && out_.valid.empty()) {
            // no null yet: the validity appears with the first one
        } else if (leaf_.optional) {
            if (out_.valid.empty()) {
                // The pages before had no nulls, or the validity would exist already, so their
                // rows are marked as valid in one go.
                out_.valid.assign(done_, 1);
            }
            if (out_.valid.size() < done_ + n) {
                out_.valid.resize(done_ + n);
            }
            std::uint8_t* valid = out_.valid.data() + done_;
            std::size_t from = present;
            // Going backwards moves each value before its slot is overwritten. For levels 1 0 1
            // with a and b stored, row 2 takes b from slot 1, row 1 becomes zero, and row 0 takes
            // a from slot 0.
            for (std::size_t row = n; row-- > 0;) {
                valid[row] = static_cast<std::uint8_t>(levels_[row]);
                to[row] = levels_[row] != 0 ? to[--from] : T{};
            }
        }
        done_ += n;
        out_.nulls += nulls;
        return nulls;
    }

    std::size_t done() const noexcept { return done_; }

private:
    T convert(const std::uint8_t* p) const
    {
        // The bits are taken over as they are, and widening a float to a double loses nothing.
        if constexpr (std::is_same_v<T, double>) {
            if (width_ == 4) {
                return static_cast<double>(std::bit_cast<float>(load32(p)));
            }
            return std::bit_cast<double>(load64(p));
        } else {
            // The way a 32-bit value is widened depends on the sign: ff ff ff ff is 4294967295 in
            // an unsigned column and -1 in a signed one.
            if (width_ == 4) {
                const std::uint32_t bits = load32(p);
                return unsigned_ ? static_cast<std::int64_t>(bits)
                                 : static_cast<std::int64_t>(static_cast<std::int32_t>(bits));
            }
            // An unsigned value of 2^63 or more turns negative here, which is what checked() looks
            // for.
            return static_cast<std::int64_t>(load64(p));
        }
    }

    // An unsigned 64-bit value beyond int64 cannot be held.
    T checked(T value) const
    {
        if constexpr (std::is_same_v<T, std::int64_t>) {
            if (unsigned_ && width_ == 8 && value < 0) {
                throw Unsupported("unsigned 64-bit value beyond int64");
            }
        }
        return value;
    }

    const LeafColumn& leaf_;
    std::size_t rows_;
    std::vector<T>& values_;
    Values& out_;
    std::size_t width_ = 8;
    bool unsigned_ = false;
    bool have_dictionary_ = false;
    bool started_ = false;
    std::size_t done_ = 0;
    std::vector<T> dictionary_;
    // Working space kept from page to page, so its memory is used again.
    std::vector<std::uint32_t> levels_;
    std::vector<std::uint32_t> indices_;
};

// A page's bytes as stored, decompressed by `codec` into `expected` bytes.
std::vector<std::uint8_t> page_bytes(const std::uint8_t* data, std::size_t size, std::size_t expected, int codec)
{
    if (size == 0 && expected == 0) {
        return {};  // nothing to decompress: some writers store no stream at all
    }
    if (codec == snappy) {
        return snappy_decompress(data, size, expected);
    }
    // Without a codec both sizes in the page header speak of the same bytes.
    if (size != expected) {
        throw Damaged("uncompressed page of two sizes");
    }
    return std::vector<std::uint8_t>(data, data + size);
}

// Walks the chunk as header, body, header, body until its bytes are used up. The position moves
// past the body before the page is looked at, so each branch, the skipping one too, goes on at the
// next header.
template <class T>
void decode_chunk(const std::vector<std::uint8_t>& chunk_bytes, const LeafColumn& leaf, const ColumnChunk& chunk,
                  std::int64_t rows, std::vector<T>& values, Values& out)
{
    ChunkDecoder<T> decoder(leaf, rows, values, out);
    const std::uint8_t* chunk_data = chunk_bytes.data();
    const std::size_t end = chunk_bytes.size();
    std::size_t at = 0;
    while (at < end) {
        CompactReader reader(chunk_data + at, end - at);
        const PageHeader page = read_page_header(reader);
        at += reader.position();
        // read_page_header() has refused negative sizes, so the casts here keep their values.
        if (static_cast<std::size_t>(page.compressed_size) > end - at) {
            throw Damaged("page beyond its column chunk");
        }
        const std::uint8_t* body = chunk_data + at;
        const auto body_size = static_cast<std::size_t>(page.compressed_size);
        at += body_size;
        const auto expected = static_cast<std::size_t>(page.uncompressed_size);
        // An index page carries no rows, so leaving it out changes nothing in the count checked at
        // the end.
        if (page.type == 1) {  // INDEX_PAGE
            continue;
        }
        if (page.type != 0 && page.type != 2 && page.type != 3) {
            throw Damaged("unknown page type");
        }
        if (!page.has_details || page.num_values < 0) {
            throw Damaged("page header without its details");
        }
        if (page.type == 2) {  // DICTIONARY_PAGE
            if (page.encoding != plain && page.encoding != plain_dictionary) {
                throw Unsupported("dictionary encoding " + std::to_string(page.encoding));
            }
            const std::vector<std::uint8_t> bytes = page_bytes(body, body_size, expected, chunk.codec);
            decoder.dictionary(bytes.data(), bytes.size(), page.num_values);
        } else if (page.type == 0) {  // DATA_PAGE
            const std::vector<std::uint8_t> bytes = page_bytes(body, body_size, expected, chunk.codec);
            const std::uint8_t* levels = nullptr;
            std::size_t levels_size = 0, skip = 0;
            // In this kind of page the levels are compressed together with the values and come
            // first, behind their length in four bytes. A length of 6 puts the levels at byte 4
            // and the values at byte 10.
            if (leaf.optional) {
                if (page.definition_encoding != rle) {
                    throw Unsupported("definition level encoding " + std::to_string(page.definition_encoding));
                }
                // The size is tested first: load32 reads four bytes, and the subtraction would
                // wrap for a shorter page.
                if (bytes.size() < 4 || load32(bytes.data()) > bytes.size() - 4) {
                    throw Damaged("definition levels beyond their page");
                }
                levels = bytes.data() + 4;
                levels_size = load32(bytes.data());
                skip = 4 + levels_size;
            }
            decoder.page(page.num_values, levels, levels_size, bytes.data() + skip, bytes.size() - skip, page.encoding);
        } else {  // DATA_PAGE_V2
            // The length of the levels is taken off both sizes below, so it must fit the smaller
            // one or a subtraction would wrap.
            if (page.definition_bytes < 0 || page.repetition_bytes < 0 ||
                static_cast<std::uint64_t>(page.definition_bytes) + static_cast<std::uint64_t>(page.repetition_bytes) >
                    std::min(body_size, expected)) {
                throw Damaged("levels beyond their page");
            }
            // Without nesting each row has exactly one entry, a value or a null.
            if (page.num_rows != page.num_values) {
                throw Damaged("flat page whose rows and values differ");
            }
            // A v2 page keeps its levels uncompressed in front of the values, repetition levels
            // first, and counts them in both sizes. With a body of 100 bytes, 10 of them levels,
            // and 250 expected, the other 90 bytes decompress into 240.
            const auto levels_size = static_cast<std::size_t>(page.definition_bytes) +
                                     static_cast<std::size_t>(page.repetition_bytes);
            const std::uint8_t* levels = body + page.repetition_bytes;
            const bool compressed = page.compressed && chunk.codec != uncompressed;
            const std::vector<std::uint8_t> bytes = page_bytes(body + levels_size, body_size - levels_size,
                                                               expected - levels_size,
                                                               compressed ? chunk.codec : uncompressed);
            const std::size_t nulls = decoder.page(page.num_values, levels,
                                                   static_cast<std::size_t>(page.definition_bytes), bytes.data(),
                                                   bytes.size(), page.encoding);
            // The v2 header counts its nulls itself, so the levels just decoded can be held
            // against it; for a required column the count must be 0.
            if (page.num_nulls < 0 || nulls != static_cast<std::size_t>(page.num_nulls)) {
                throw Damaged("page's null count unlike its levels'");
            }
        }
    }
    // Too many rows were refused page by page; this catches too few.
    if (decoder.done() != static_cast<std::size_t>(rows)) {
        throw Damaged("column chunk's rows unlike its row group's");
    }
    values.resize(decoder.done());
}

}  // namespace

Layout read_layout(const std::string& path)
{
    File file(path);
    const std::uint64_t size = file.size();
    // Twelve bytes are the least a file can have, and the subtractions below rely on it.
    if (size < magic_size + tail_size) {
        throw Damaged("too short for a Parquet file: " + path);
    }
    std::uint8_t head[magic_size], tail[tail_size];
    file.read(0, head, magic_size);
    file.read(size - tail_size, tail, tail_size);
    // Tested before the usual magic, or such a file would be reported as Damaged instead of
    // Unsupported.
    if (std::memcmp(tail + 4, "PARE", 4) == 0) {
        throw Unsupported("encrypted footer: " + path);
    }
    if (std::memcmp(head, "PAR1", 4) != 0 || std::memcmp(tail + 4, "PAR1", 4) != 0) {
        throw Damaged("not a Parquet file: " + path);
    }
    const std::uint64_t footer_size = load32(tail);
    // In a file of 1000 bytes the footer can take up to 988; one of 100 bytes starts at 892.
    if (footer_size > size - magic_size - tail_size) {
        throw Damaged("footer longer than the file: " + path);
    }
    const std::uint64_t footer_start = size - tail_size - footer_size;
    std::vector<std::uint8_t> footer(static_cast<std::size_t>(footer_size));
    file.read(footer_start, footer.data(), footer.size());
    Layout layout = read_file_meta_data(footer.data(), footer.size());
    // Checks the chunks of all row groups up front, so a wrong offset in the last one shows before
    // rows of the first are decoded.
    for (RowGroup& group : layout.groups) {
        for (ColumnChunk& chunk : group.columns) {
            // A chunk starts with its dictionary page where it has one. A dictionary offset below
            // 4, such as 0, would point into the magic and is taken as no dictionary.
            const std::uint64_t start = static_cast<std::uint64_t>(
                chunk.dictionary_page_offset && *chunk.dictionary_page_offset >= static_cast<std::int64_t>(magic_size)
                    ? std::min(*chunk.dictionary_page_offset, chunk.data_page_offset)
                    : chunk.data_page_offset);
            const auto length = static_cast<std::uint64_t>(chunk.total_compressed_size);
            // Start is tested before the subtraction, which would wrap if it lay beyond the
            // footer's start.
            if (start < magic_size || start > footer_start || length > footer_start - start) {
                throw Damaged("column chunk outside the file's data: " + path);
            }
        }
    }
    layout.path = path;
    // The column data ends where the footer starts; decode() checks against this without reading
    // the footer again.
    layout.data_end = static_cast<std::int64_t>(footer_start);
    return layout;
}

// Opens the file for itself and only reads the layout, so calls with different outs can run side
// by side, as decode_group() has them do.
void decode(const Layout& layout, std::size_t group, std::size_t column, Values& out)
{
    if (group >= layout.groups.size() || column >= layout.columns.size() ||
        layout.groups[group].columns.size() != layout.columns.size()) {
        throw std::out_of_range("no such row group or column");
    }
    const RowGroup& row_group = layout.groups[group];
    const ColumnChunk& chunk = row_group.columns[column];
    const LeafColumn& leaf = layout.columns[column];
    // Drops whatever out held before. If a later step throws, out may hold a part of the column
    // and must not be used.
    out = Values{};
    const Physical physical = leaf.physical;
    const bool floats = physical == Physical::float32 || physical == Physical::float64;
    if (!floats && physical != Physical::int32 && physical != Physical::int64) {
        throw Unsupported("column of physical type " + std::to_string(static_cast<int>(physical)));
    }
    if (chunk.codec != uncompressed && chunk.codec != snappy) {
        throw Unsupported("compression codec " + std::to_string(chunk.codec));
    }
    // num_values counts nulls as well, so in a flat column it equals the number of rows.
    if (chunk.num_values != row_group.rows) {
        throw Damaged("flat column chunk whose values and rows differ");
    }
    // Finds the start by the same rule as read_layout() and checks it again, since this layout
    // comes from the caller.
    const std::uint64_t start = static_cast<std::uint64_t>(
        chunk.dictionary_page_offset && *chunk.dictionary_page_offset >= static_cast<std::int64_t>(magic_size)
            ? std::min(*chunk.dictionary_page_offset, chunk.data_page_offset)
            : chunk.data_page_offset);
    const auto length = static_cast<std::uint64_t>(chunk.total_compressed_size);
    const auto data_end = static_cast<std::uint64_t>(layout.data_end);
    if (start < magic_size || start > data_end || length > data_end - start) {
        throw Damaged("column chunk outside the file's data");
    }
    File file(layout.path);
    // Tested before the buffer is made, so a file cut short since its footer was read fails
    // without a large allocation first.
    if (file.size() < data_end) {
        throw Damaged("file shorter than its footer says");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    file.read(start, bytes.data(), bytes.size());
    // The vector handed over decides T: out.floats makes the decoder work in double, out.ints in
    // int64.
    if (floats) {
        decode_chunk(bytes, leaf, chunk, row_group.rows, out.floats, out);
    } else {
        decode_chunk(bytes, leaf, chunk, row_group.rows, out.ints, out);
    }
    // A column without nulls leaves with an empty valid, so users must test for that before they
    // index it.
    if (out.nulls == 0) {
        out.valid.clear();
        out.valid.shrink_to_fit();
    }
}

}  // namespace vantrosk::engine::parquet
