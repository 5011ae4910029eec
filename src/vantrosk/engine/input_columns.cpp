/*
 * Turns a Python object that offers its data through the Arrow PyCapsule protocol into the list of
 * chunks that InputColumns::each_row walks, without copying a cell. read_columns asks for a stream
 * first and for a single array otherwise, and lets plans_of settle from the schema where the two
 * columns sit and how their cells are read. That plan is made once, before the first batch, and
 * holds for the whole stream; chunk_of then reduces each non-empty batch to pointers and bit
 * offsets. Stream and schema are released when the read ends, whereas the batches move into the
 * result, since the chunks point into their buffers.
 */
#include "engine/input_columns.hpp"

#include "engine/arrow_abi.hpp"
#include "support/error.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace vantrosk::engine {

namespace {

using support::raise;
using support::Ref;

// Releases what it holds when the read ends, however it ends.
struct HeldSchema {
    // Zeroed, so that `release` is null and the destructor does nothing when the move out of the
    // capsule fails.
    ArrowSchema schema{};
    ~HeldSchema()
    {
        if (schema.release != nullptr) {
            schema.release(&schema);
        }
    }
};

// The same for a stream. Batches already taken from it stay valid after its release, as the Arrow
// stream interface gives each one a lifetime of its own.
struct HeldStream {
    ArrowArrayStream stream{};
    ~HeldStream()
    {
        if (stream.release != nullptr) {
            stream.release(&stream);
        }
    }
};

// Moves the struct out of a capsule made by the producer, as the PyCapsule
// protocol asks: the capsule keeps a released (empty) struct behind.
template <class Struct>
void move_from_capsule(PyObject* capsule, const char* name, Struct& target)
{
    // The capsule's name is compared with `name`, so a schema capsule handed over in place of an
    // array raises here instead of being cast.
    auto* source = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
    if (source == nullptr) {
        support::throw_pending_error();
    }
    if (source->release == nullptr) {
        raise(PyExc_ValueError, "the Arrow capsule was already consumed");
    }
    // A bitwise copy is how Arrow defines a move. Clearing the source's `release` completes it:
    // without that the capsule's destructor would release buffers that `target` now owns.
    std::memcpy(&target, source, sizeof(Struct));
    source->release = nullptr;
}

// How the cells of one column are read. A time column uses ticks_per_second and a value column
// `integer`; `index` stays -1 until plans_of fills it in.
struct ColumnPlan {
    std::int64_t index = -1;
    std::int64_t ticks_per_second = 0;
    bool integer = false;  // values: int64 (else float64)
};

std::string utf8_of(PyObject* name)
{
    if (!PyUnicode_Check(name)) {
        raise(PyExc_TypeError, "column names must be str");
    }
    Py_ssize_t size = 0;
    // The UTF-8 text belongs to the str object, hence the copy below. A str with lone surrogates
    // has no UTF-8 form and fails here.
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    if (data == nullptr) {
        support::throw_pending_error();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// Takes the first child of that name when several share it. The KeyError carries the caller's own
// name object, not the converted text.
std::int64_t column_index(const ArrowSchema& schema, const std::string& name, PyObject* name_object)
{
    for (std::int64_t i = 0; i < schema.n_children; ++i) {
        const char* child = schema.children[i]->name;
        if (child != nullptr && name == child) {
            return i;
        }
    }
    raise(Ref::steal(PyObject_CallOneArg(PyExc_KeyError, name_object)));
}

// The first letter of `what` chooses the wording: "times" names the accepted time types, "values"
// the number types.
[[noreturn]] void type_error(const char* what, const char* format)
{
    raise(PyExc_TypeError,
          Ref::steal(PyUnicode_FromFormat("%s must be %s, not Arrow format '%s'", what,
                                          what[0] == 't' ? "a timestamp (or int64 with time_unit)" : "int64 or float64",
                                          format))
              .get());
}

ColumnPlan time_plan(const ArrowSchema& child, std::optional<std::int64_t> ticks_per_second)
{
    ColumnPlan plan;
    const std::string_view format(child.format);
    // Arrow writes a timestamp as "ts", a unit letter, a colon and the zone, which may be empty:
    // "tsm:UTC" gives 1'000 ticks a second. The zone is not read, and the caller's
    // ticks_per_second plays no part for timestamps.
    if (format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
        switch (format[2]) {
            case 's':
                plan.ticks_per_second = 1;
                break;
            case 'm':
                plan.ticks_per_second = 1'000;
                break;
            case 'u':
                plan.ticks_per_second = 1'000'000;
                break;
            case 'n':
                plan.ticks_per_second = 1'000'000'000;
                break;
            default:
                type_error("times", child.format);
        }
    } else if (format == "l") {
        if (!ticks_per_second) {
            raise(PyExc_TypeError, "int64 times need a time_unit");
        }
        plan.ticks_per_second = *ticks_per_second;
    } else {
        type_error("times", child.format);
    }
    // In a dictionary-encoded column the format describes the indices, so an "l" here would pass
    // positions in the dictionary off as times.
    if (child.dictionary != nullptr) {
        type_error("times", "dictionary");
    }
    return plan;
}

// Takes Arrow's "l" (int64) and "g" (float64) only: both are eight bytes wide, which chunk_of's
// pointer arithmetic counts on.
ColumnPlan value_plan(const ArrowSchema& child)
{
    ColumnPlan plan;
    const std::string_view format(child.format);
    if (format == "l") {
        plan.integer = true;
    } else if (format != "g") {
        type_error("values", child.format);
    }
    if (child.dictionary != nullptr) {
        type_error("values", "dictionary");
    }
    return plan;
}

// The validity bitmap of `array`, or null when every element is valid.
const std::uint8_t* validity_of(const ArrowArray& array)
{
    // A null_count of -1 means "not counted" in Arrow, so it goes on to the bitmap, whose pointer
    // may itself be null when nothing is missing.
    if (array.null_count == 0 || array.n_buffers == 0) {
        return nullptr;
    }
    return static_cast<const std::uint8_t*>(array.buffers[0]);
}

// A fixed-width column has two buffers, validity and data, and must reach as far as the batch
// does: with a batch offset of 10 and a length of 5, the child needs at least 15 elements.
void check_child(const ArrowArray& batch, const ArrowArray& child)
{
    if (child.n_buffers != 2 || child.buffers == nullptr || child.length < batch.offset + batch.length ||
        (batch.length > 0 && child.buffers[1] == nullptr)) {
        raise(PyExc_ValueError, "an Arrow column is not laid out as its type says");
    }
}

// Where the batch's rows of the two columns lie (a struct's offset applies to
// its children on top of their own).
Chunk chunk_of(const ArrowArray& batch, const ColumnPlan& time, const ColumnPlan& value, std::size_t first_row)
{
    if (batch.n_children <= time.index || batch.n_children <= value.index || batch.children == nullptr) {
        raise(PyExc_ValueError, "an Arrow batch has fewer columns than its schema");
    }
    const ArrowArray& time_array = *batch.children[time.index];
    const ArrowArray& value_array = *batch.children[value.index];
    check_child(batch, time_array);
    check_child(batch, value_array);
    Chunk chunk;
    chunk.first_row = first_row;
    chunk.rows = static_cast<std::size_t>(batch.length);
    // Offsets count elements, for cells and validity bits alike: a batch offset of 100 and a child
    // offset of 20 put the first row at element 120, which is byte 960 of the values and bit 120
    // of the bitmap.
    const std::int64_t time_offset = batch.offset + time_array.offset;
    const std::int64_t value_offset = batch.offset + value_array.offset;
    chunk.ticks = static_cast<const std::int64_t*>(time_array.buffers[1]) + time_offset;
    chunk.time_bits = validity_of(time_array);
    // The bitmap pointer stays at its start and the offset travels beside it, because a first row
    // such as 13 lies in the middle of a byte.
    chunk.time_bit_offset = time_offset;
    chunk.values = static_cast<const char*>(value_array.buffers[1]) + value_offset * 8;
    chunk.value_bits = validity_of(value_array);
    chunk.value_bit_offset = value_offset;
    return chunk;
}

struct Plans {
    ColumnPlan time, value;
};

Plans plans_of(const ArrowSchema& schema, PyObject* time_column, PyObject* value_column,
               std::optional<std::int64_t> ticks_per_second)
{
    if (std::string_view(schema.format) != "+s") {
        raise(PyExc_TypeError, "the batch is not a table of columns (an Arrow struct)");
    }
    const std::int64_t time_index = column_index(schema, utf8_of(time_column), time_column);
    const std::int64_t value_index = column_index(schema, utf8_of(value_column), value_column);
    Plans plans{time_plan(*schema.children[time_index], ticks_per_second), value_plan(*schema.children[value_index])};
    // The indices are set last, since time_plan and value_plan return fresh plans that know
    // nothing of a position.
    plans.time.index = time_index;
    plans.value.index = value_index;
    return plans;
}

[[noreturn]] void stream_error(ArrowArrayStream& stream, int code)
{
    // The message belongs to the stream, so it is copied into a Python string before the raise
    // unwinds and HeldStream releases the stream.
    const char* message = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    raise(PyExc_OSError, Ref::steal(PyUnicode_FromFormat("reading the Arrow stream failed (%d): %s", code,
                                                         message != nullptr ? message : "no message"))
                             .get());
}

}  // namespace

// Gives the buffers back to the producer, then frees the struct that read_columns allocated.
// `release` is null for the array that marked the end of a stream or was never filled.
void InputColumns::Release::operator()(ArrowArray* array) const
{
    if (array->release != nullptr) {
        array->release(array);
    }
    delete array;
}

InputColumns::~InputColumns() = default;

// Holds no batch, so there is nothing to release later. ticks_per_second must not be zero; 1'000
// gives 1'000'000 nanoseconds per tick. Without rows no chunk is made, as the chunk list holds
// non-empty ones only.
InputColumns InputColumns::over(const std::int64_t* ticks, const void* values, std::size_t rows, bool integer_values,
                                std::int64_t ticks_per_second)
{
    InputColumns columns;
    columns.integer_values_ = integer_values;
    columns.nanoseconds_per_tick_ = 1'000'000'000 / ticks_per_second;
    if (rows > 0) {
        Chunk chunk;
        chunk.rows = rows;
        chunk.ticks = ticks;
        chunk.values = values;
        columns.chunks_.push_back(chunk);
        columns.rows_ = rows;
    }
    return columns;
}

InputColumns read_columns(PyObject* batch, PyObject* time_column, PyObject* value_column,
                          std::optional<std::int64_t> ticks_per_second)
{
    InputColumns columns;
    auto add = [&](std::unique_ptr<ArrowArray, InputColumns::Release> array, const Plans& plans) {
        if (array->length > 0) {
            // rows_ is still the total of the earlier batches here, which makes it this one's
            // first row: batches of 3, 0 and 4 rows give chunks starting at 0 and 3. The chunk
            // stays valid after the move below, because it points to the buffers and not to the
            // struct.
            columns.chunks_.push_back(chunk_of(*array, plans.time, plans.value, columns.rows_));
            columns.rows_ += static_cast<std::size_t>(array->length);
        }
        columns.held_.push_back(std::move(array));
    };
    auto plan = [&](const ArrowSchema& schema) {
        Plans plans = plans_of(schema, time_column, value_column, ticks_per_second);
        columns.integer_values_ = plans.value.integer;
        columns.nanoseconds_per_tick_ = 1'000'000'000 / plans.time.ticks_per_second;
        return plans;
    };
    PyObject* found = nullptr;
    // A missing attribute is no error: it leaves `found` null, and the array protocol is tried
    // next. An exception raised by the lookup itself is passed on.
    support::check_status(PyObject_GetOptionalAttrString(batch, "__arrow_c_stream__", &found));
    Ref stream_method = Ref::steal_optional(found);
    if (stream_method) {
        Ref capsule = Ref::steal(PyObject_CallNoArgs(stream_method.get()));
        HeldStream held;
        move_from_capsule(capsule.get(), stream_capsule_name, held.stream);
        HeldSchema schema;
        if (int code = held.stream.get_schema(&held.stream, &schema.schema); code != 0) {
            stream_error(held.stream, code);
        }
        const Plans plans = plan(schema.schema);
        for (;;) {
            // A new zeroed struct for each batch, owned from the start, so that a failure anywhere
            // in the loop releases what was read so far.
            std::unique_ptr<ArrowArray, InputColumns::Release> next(new ArrowArray{});
            if (int code = held.stream.get_next(&held.stream, next.get()); code != 0) {
                stream_error(held.stream, code);
            }
            // Success with a released array is how an Arrow stream says that it has ended.
            if (next->release == nullptr) {
                break;
            }
            add(std::move(next), plans);
        }
        return columns;
    }
    support::check_status(PyObject_GetOptionalAttrString(batch, "__arrow_c_array__", &found));
    Ref array_method = Ref::steal_optional(found);
    if (!array_method) {
        raise(PyExc_TypeError,
              "the batch must have __arrow_c_stream__ or __arrow_c_array__ (a pyarrow Table, "
              "RecordBatchReader or RecordBatch)");
    }
    Ref pair = Ref::steal(PyObject_CallNoArgs(array_method.get()));
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
        raise(PyExc_TypeError, "__arrow_c_array__ must return a pair of capsules");
    }
    HeldSchema schema;
    std::unique_ptr<ArrowArray, InputColumns::Release> array(new ArrowArray{});
    move_from_capsule(PyTuple_GET_ITEM(pair.get(), 0), schema_capsule_name, schema.schema);
    move_from_capsule(PyTuple_GET_ITEM(pair.get(), 1), array_capsule_name, *array);
    // Should the plan raise, the batch is still released, whichever of the two arguments is
    // evaluated first.
    add(std::move(array), plan(schema.schema));
    return columns;
}

}  // namespace vantrosk::engine
