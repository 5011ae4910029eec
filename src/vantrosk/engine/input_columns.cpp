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
    ArrowSchema schema{};
    ~HeldSchema()
    {
        if (schema.release != nullptr) {
            schema.release(&schema);
        }
    }
};

struct HeldArray {
    ArrowArray array{};
    ~HeldArray()
    {
        if (array.release != nullptr) {
            array.release(&array);
        }
    }
};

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
    auto* source = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
    if (source == nullptr) {
        support::throw_pending_error();
    }
    if (source->release == nullptr) {
        raise(PyExc_ValueError, "the Arrow capsule was already consumed");
    }
    std::memcpy(&target, source, sizeof(Struct));
    source->release = nullptr;
}

enum class TimeKind { timestamp, integer };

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
    const char* data = PyUnicode_AsUTF8AndSize(name, &size);
    if (data == nullptr) {
        support::throw_pending_error();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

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
    if (child.dictionary != nullptr) {
        type_error("times", "dictionary");
    }
    return plan;
}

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

// Whether element `i` of `array` (whose parent adds `parent_offset`) is valid.
struct Validity {
    const std::uint8_t* bits = nullptr;
    std::int64_t offset = 0;
    Validity(const ArrowArray& array, std::int64_t parent_offset) : offset(array.offset + parent_offset)
    {
        if (array.null_count != 0 && array.n_buffers > 0) {
            bits = static_cast<const std::uint8_t*>(array.buffers[0]);
        }
    }
    bool operator()(std::int64_t i) const
    {
        if (bits == nullptr) {
            return true;
        }
        const std::int64_t k = offset + i;
        return ((bits[k >> 3] >> (k & 7)) & 1) != 0;
    }
};

void check_child(const ArrowArray& batch, const ArrowArray& child)
{
    if (child.n_buffers != 2 || child.buffers == nullptr || child.length < batch.offset + batch.length ||
        (batch.length > 0 && child.buffers[1] == nullptr)) {
        raise(PyExc_ValueError, "an Arrow column is not laid out as its type says");
    }
}

void append_batch(const ArrowArray& batch, const ColumnPlan& time, const ColumnPlan& value, InputColumns& columns)
{
    if (batch.n_children <= time.index || batch.n_children <= value.index || batch.children == nullptr) {
        raise(PyExc_ValueError, "an Arrow batch has fewer columns than its schema");
    }
    const ArrowArray& time_array = *batch.children[time.index];
    const ArrowArray& value_array = *batch.children[value.index];
    check_child(batch, time_array);
    check_child(batch, value_array);
    const std::int64_t length = batch.length;
    if (length <= 0) {
        return;
    }
    const std::size_t start = columns.rows();
    const std::size_t rows = start + static_cast<std::size_t>(length);
    columns.times.resize(rows);
    columns.time_ok.resize(rows);
    columns.value_ok.resize(rows);

    const Validity time_valid(time_array, batch.offset);
    const auto* ticks = static_cast<const std::int64_t*>(time_array.buffers[1]) + time_valid.offset;
    const std::int64_t scale = 1'000'000'000 / time.ticks_per_second;
    for (std::int64_t i = 0; i < length; ++i) {
        std::int64_t ns = 0;
        const bool fits = !__builtin_mul_overflow(ticks[i], scale, &ns);
        const auto row = start + static_cast<std::size_t>(i);
        columns.times[row] = fits ? ns : 0;
        columns.time_ok[row] = static_cast<std::uint8_t>(fits && time_valid(i));
    }

    const Validity value_valid(value_array, batch.offset);
    if (value.integer) {
        columns.int_values.resize(rows);
        const auto* values = static_cast<const std::int64_t*>(value_array.buffers[1]) + value_valid.offset;
        std::memcpy(columns.int_values.data() + start, values, static_cast<std::size_t>(length) * sizeof(std::int64_t));
    } else {
        columns.float_values.resize(rows);
        const auto* values = static_cast<const double*>(value_array.buffers[1]) + value_valid.offset;
        std::memcpy(columns.float_values.data() + start, values, static_cast<std::size_t>(length) * sizeof(double));
    }
    for (std::int64_t i = 0; i < length; ++i) {
        columns.value_ok[start + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value_valid(i));
    }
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
    plans.time.index = time_index;
    plans.value.index = value_index;
    return plans;
}

[[noreturn]] void stream_error(ArrowArrayStream& stream, int code)
{
    const char* message = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    raise(PyExc_OSError, Ref::steal(PyUnicode_FromFormat("reading the Arrow stream failed (%d): %s", code,
                                                         message != nullptr ? message : "no message"))
                             .get());
}

}  // namespace

InputColumns read_columns(PyObject* batch, PyObject* time_column, PyObject* value_column,
                          std::optional<std::int64_t> ticks_per_second)
{
    InputColumns columns;
    PyObject* found = nullptr;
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
        const Plans plans = plans_of(schema.schema, time_column, value_column, ticks_per_second);
        columns.integer_values = plans.value.integer;
        for (;;) {
            HeldArray next;
            if (int code = held.stream.get_next(&held.stream, &next.array); code != 0) {
                stream_error(held.stream, code);
            }
            if (next.array.release == nullptr) {
                break;
            }
            append_batch(next.array, plans.time, plans.value, columns);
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
    HeldArray array;
    move_from_capsule(PyTuple_GET_ITEM(pair.get(), 0), schema_capsule_name, schema.schema);
    move_from_capsule(PyTuple_GET_ITEM(pair.get(), 1), array_capsule_name, array.array);
    const Plans plans = plans_of(schema.schema, time_column, value_column, ticks_per_second);
    columns.integer_values = plans.value.integer;
    append_batch(array.array, plans.time, plans.value, columns);
    return columns;
}

}  // namespace vantrosk::engine
