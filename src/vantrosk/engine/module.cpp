// vantrosk.engine._native: the flights of a whole batch in one call, on the
// kernels and a pool of C++ threads. The Python face (engine/__init__.py)
// checks and normalises the arguments; this module takes them plain.
#include "engine/arrow_abi.hpp"
#include "engine/input_columns.hpp"
#include "engine/kernels_alone.hpp"
#include "engine/output_table.hpp"
#include "engine/parquet/direct_run.hpp"
#include "engine/parquet/parquet_file.hpp"
#include "engine/pool.hpp"
#include "kernels/numpy_summation.hpp"
#include "kernels/sample_json.hpp"
#include "native/guard_facts.hpp"
#include "support/buffer.hpp"
#include "support/call.hpp"
#include "support/error.hpp"
#include "support/gil.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

namespace {

using namespace vantrosk;
using engine::Column;
using support::guarded;
using support::raise;
using support::Ref;

// PyCapsule_GetPointer compares this name before it hands out the pointer, which is the only check
// that a capsule given by Python holds a Table.
constexpr const char* table_capsule_name = "vantrosk.engine.table";

// An int64 sequence: a buffer of 8-byte signed integers, or any sequence of ints.
std::vector<std::int64_t> int64_items(PyObject* object, const char* what)
{
    std::vector<std::int64_t> items;
    if (PyObject_CheckBuffer(object)) {
        support::BufferView buffer = support::BufferView::of(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const Py_buffer& view = buffer.view();
        // The buffer protocol lets an exporter leave the format out, which means unsigned bytes.
        const char* format = view.format != nullptr ? view.format : "B";
        // "l" is a C long, which has four bytes on some platforms, hence the separate test of the
        // item size.
        const bool int64 = view.itemsize == 8 && (std::strcmp(format, "l") == 0 || std::strcmp(format, "q") == 0 ||
                                                  std::strcmp(format, "=q") == 0 || std::strcmp(format, "<q") == 0);
        // Raw bytes are taken as int64 values in native byte order: 24 bytes give three items,
        // while 20 are refused.
        const bool bytes = std::strcmp(format, "B") == 0 && view.len % 8 == 0;
        if (view.ndim > 1 || (!int64 && !bytes)) {
            raise(PyExc_TypeError, Ref::steal(PyUnicode_FromFormat("%s must be int64", what)).get());
        }
        items.resize(static_cast<std::size_t>(view.len) / 8);
        // An empty buffer may come with a null pointer, which memcpy must not be given.
        if (!items.empty()) {
            std::memcpy(items.data(), view.buf, static_cast<std::size_t>(view.len));
        }
        return items;
    }
    // Here `what` is the whole message of the TypeError raised for an object that is not iterable.
    Ref sequence = Ref::steal(PySequence_Fast(object, what));
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.get());
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        const long long value = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(sequence.get(), i));
        // -1 is also a proper value, so only a pending exception tells a failed conversion (no
        // int, or one beyond 64 bits) from it.
        if (value == -1 && PyErr_Occurred()) {
            support::throw_pending_error();
        }
        items.push_back(value);
    }
    return items;
}

// Flight i is the rows from offsets[i] up to offsets[i + 1]. With the ends in range and no step
// downwards, every offset lies within the rows. Equal neighbours are allowed: 0, 5, 5, 9 over nine
// rows are three flights, the second one empty.
void check_offsets(const std::vector<std::int64_t>& offsets, std::size_t rows)
{
    if (offsets.empty()) {
        raise(PyExc_ValueError, "offsets must hold n + 1 row offsets (at least one)");
    }
    // The cast turns a negative last offset into a huge number, so it fails the comparison as
    // well.
    if (offsets.front() < 0 || static_cast<std::uint64_t>(offsets.back()) > rows) {
        raise(PyExc_ValueError, "offsets must lie within the batch's rows");
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) {
            raise(PyExc_ValueError, "offsets must be ascending");
        }
    }
}

// Gives up the capsule's share of the table; the table itself goes when its last holder does.
void destroy_table_capsule(PyObject* capsule)
{
    delete static_cast<std::shared_ptr<const engine::Table>*>(PyCapsule_GetPointer(capsule, table_capsule_name));
}

Ref table_capsule(engine::Table table)
{
    // A capsule carries one bare pointer, so the shared_ptr itself is put on the heap and
    // destroy_table_capsule deletes it.
    auto* held = new std::shared_ptr<const engine::Table>(std::make_shared<const engine::Table>(std::move(table)));
    PyObject* capsule = PyCapsule_New(held, table_capsule_name, destroy_table_capsule);
    // A capsule that was never made runs no destructor, so its share is freed here, with the
    // Python error still set for Ref::steal.
    if (capsule == nullptr) {
        delete held;
    }
    return Ref::steal(capsule);
}

// The reference points into the capsule and lasts only as long as it does. The functions below use
// it while their caller still holds the capsule as an argument.
const std::shared_ptr<const engine::Table>& table_of(PyObject* capsule)
{
    auto* held = static_cast<std::shared_ptr<const engine::Table>*>(PyCapsule_GetPointer(capsule, table_capsule_name));
    if (held == nullptr) {
        support::throw_pending_error();
    }
    return *held;
}

// Both tables from the flights' outcomes, in input order.
std::pair<engine::Table, engine::Table> tables_of(const std::vector<engine::FlightOutcome>& outcomes)
{
    engine::Table levels, flights;
    // The order of these names is the order of the indices l[0] to l[8] and f[0] to f[5] below:
    // moving a name without its append would put values under the wrong heading.
    for (const char* name : {"flight", "start", "end", "altitude"}) {
        levels.columns.emplace_back(name, Column::Kind::int64);
    }
    for (const char* name : {"start_time", "end_time", "duration", "start_iso", "end_iso"}) {
        levels.columns.emplace_back(name, Column::Kind::utf8);
    }
    flights.columns.emplace_back("flight", Column::Kind::int64);
    flights.columns.emplace_back("status", Column::Kind::utf8);
    flights.columns.emplace_back("samples_fetched", Column::Kind::int64);
    flights.columns.emplace_back("samples_kept", Column::Kind::int64);
    flights.columns.emplace_back("filter_s", Column::Kind::float64);
    flights.columns.emplace_back("detect_s", Column::Kind::float64);
    std::vector<Column>& l = levels.columns;
    std::vector<Column>& f = flights.columns;
    // The flight number is the outcome's place in the input. A flight adds one row to the flight
    // table whatever its status, and to the level-flight table one row per level flight, possibly
    // none.
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const engine::FlightOutcome& outcome = outcomes[i];
        const auto flight = static_cast<std::int64_t>(i);
        for (const engine::LevelFlightRow& row : outcome.level_flights) {
            l[0].append(flight);
            l[1].append(row.start);
            l[2].append(row.end);
            l[3].append(row.altitude);
            l[4].append(row.start_time);
            l[5].append(row.end_time);
            l[6].append(row.duration);
            l[7].append(row.start_iso);
            l[8].append(row.end_iso);
        }
        f[0].append(flight);
        f[1].append(std::string_view(engine::status_text(outcome.status)));
        // The sample counts are optional, and a flight that has none still appends, which keeps
        // the columns equally long.
        f[2].append(outcome.samples_fetched);
        f[3].append(outcome.samples_kept);
        f[4].append(outcome.filter_seconds);
        f[5].append(outcome.detect_seconds);
    }
    return {std::move(levels), std::move(flights)};
}

// The run's settings, a tuple: (method (0 simple, 1 dbscan, 2 none), minutes,
// altitude, jump_threshold, window_size, dbscan_eps, usable, transitions,
// zone_offsets, threads, flight_timeout, summation_chunk, buffer_size,
// dbscan_verified, stop); flight_timeout < 0: none; summation_chunk < 0:
// unknown; stop None or an object whose is_set() ends the call.
void read_settings(PyObject* given, engine::Work& work)
{
    // Borrowed references: they stay valid because the caller's settings tuple holds them.
    PyObject *transitions_object, *zone_offsets_object, *stop;
    long long minutes, altitude;
    int method, usable, dbscan_verified;
    double jump_threshold, dbscan_eps, flight_timeout;
    Py_ssize_t window_size, threads, summation_chunk, buffer_size;
    if (!PyTuple_Check(given)) {
        raise(PyExc_TypeError, "the settings must be a tuple");
    }
    // The format letters must agree with the variables in number and C type, since the parser
    // writes through untyped pointers: i and p fill an int, L a long long, n a Py_ssize_t, d a
    // double.
    if (!PyArg_ParseTuple(given, "iLLdndpOOndnnpO:settings", &method, &minutes, &altitude, &jump_threshold,
                          &window_size, &dbscan_eps, &usable, &transitions_object, &zone_offsets_object, &threads,
                          &flight_timeout, &summation_chunk, &buffer_size, &dbscan_verified, &stop)) {
        support::throw_pending_error();
    }
    engine::Settings& settings = work.settings;
    // Every number other than 1 and 2 selects the simple method.
    settings.method = method == 1   ? engine::NoiseMethod::dbscan
                      : method == 2 ? engine::NoiseMethod::none
                                    : engine::NoiseMethod::simple;
    settings.minutes = minutes;
    settings.altitude = altitude;
    settings.jump_threshold = jump_threshold;
    // A window below 1 is stored as 1 to fit the unsigned field, but `usable` turns false two
    // lines on, so the flights go back and are not computed with a window nobody asked for.
    settings.window_size = window_size < 1 ? 1 : static_cast<std::size_t>(window_size);
    settings.dbscan_eps = dbscan_eps;
    settings.usable = usable != 0 && window_size >= 1;
    // A negative number leaves the optional empty, which is the "unknown" that Settings describes;
    // 0 is a value of its own.
    if (summation_chunk >= 0) {
        settings.summation_chunk = static_cast<std::size_t>(summation_chunk);
    }
    settings.numpy_buffer_size = static_cast<std::size_t>(std::max<Py_ssize_t>(buffer_size, 0));
    settings.dbscan_verified = dbscan_verified != 0;
    // With None for the transitions the zone keeps its defaults, and the offsets object is not
    // looked at.
    if (transitions_object != Py_None) {
        work.zone.transitions = int64_items(transitions_object, "zone transitions");
        work.zone.offsets = int64_items(zone_offsets_object, "zone offsets");
        if (work.zone.transitions.size() != work.zone.offsets.size() || work.zone.transitions.empty()) {
            raise(PyExc_ValueError, "a zone needs one offset per transition, and one transition at least");
        }
    }
    // A negative limit, and NaN too, leaves flights without a timeout.
    if (flight_timeout >= 0) {
        // The cap keeps the conversion inside int64, whose largest value is about 9.22e18: 2.5
        // seconds become 2'500'000'000 nanoseconds, while 1e10 seconds, or infinity, become 9e18.
        const double nanoseconds = std::min(flight_timeout * 1e9, 9e18);
        work.flight_timeout = std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    }
    work.threads = threads < 1 ? 1 : static_cast<std::size_t>(threads);
    // Borrowed as well, so the settings tuple has to outlive the run.
    work.stop = stop == Py_None ? nullptr : stop;
}

// The work's flights on the pool: (level-flight table, flight table).
Ref run_work(const engine::Work& work)
{
    std::vector<engine::FlightOutcome> outcomes = engine::run_pool(work);
    std::optional<std::pair<engine::Table, engine::Table>> tables;
    // Building the tables touches no Python object, so other Python threads may run meanwhile. The
    // outcomes are freed here too, since they can hold many strings.
    support::without_gil([&] {
        tables.emplace(tables_of(outcomes));
        outcomes.clear();
    });
    Ref levels = table_capsule(std::move(tables->first));
    Ref flights = table_capsule(std::move(tables->second));
    // PyTuple_Pack takes references of its own, so the two Refs may drop theirs on return.
    return Ref::steal(PyTuple_Pack(2, levels.get(), flights.get()));
}

// run(batch, offsets, time_column, value_column, ticks_per_second, settings)
//     -> (level-flight table, flight table)
// ticks_per_second 0: the times are timestamps.
PyObject* run(PyObject*, PyObject* args)
{
    return guarded([&] {
        PyObject *batch, *offsets_object, *time_column, *value_column, *settings;
        long long ticks_per_second;
        // U accepts a str only, so the column names are known to be strings before read_columns
        // sees them.
        if (!PyArg_ParseTuple(args, "OOUULO:run", &batch, &offsets_object, &time_column, &value_column,
                              &ticks_per_second, &settings)) {
            support::throw_pending_error();
        }
        std::optional<std::int64_t> unit;
        if (ticks_per_second != 0) {
            unit = ticks_per_second;
        }
        // Work takes only the addresses of `columns` and `offsets`, so both must outlive run_work.
        // As locals of this call they are also destroyed with the GIL held, which the release of
        // the batches needs.
        engine::InputColumns columns = engine::read_columns(batch, time_column, value_column, unit);
        std::vector<std::int64_t> offsets = int64_items(offsets_object, "offsets");
        // The check waits until the batch is read, because it needs the number of rows.
        check_offsets(offsets, columns.rows());
        engine::Work work;
        work.columns = &columns;
        work.offsets = &offsets;
        read_settings(settings, work);
        return run_work(work);
    });
}

// A consumer that moved the schema out has set `release` to null, so only the empty struct is left
// to delete. A capsule nobody consumed releases its contents first.
void destroy_schema_capsule(PyObject* capsule)
{
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, engine::schema_capsule_name));
    if (schema != nullptr && schema->release != nullptr) {
        schema->release(schema);
    }
    delete schema;
}

// The counterpart for the array, with the same two cases.
void destroy_array_capsule(PyObject* capsule)
{
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, engine::array_capsule_name));
    if (array != nullptr && array->release != nullptr) {
        array->release(array);
    }
    delete array;
}

// export(table) -> (arrow_schema capsule, arrow_array capsule)
PyObject* export_(PyObject*, PyObject* capsule)
{
    return guarded([&] {
        const std::shared_ptr<const engine::Table>& table = table_of(capsule);
        // The struct goes into its capsule while still zeroed and is filled only once both
        // capsules exist. If the second capsule fails, the first one's destructor finds no
        // `release` and merely deletes the struct.
        auto* schema = new ArrowSchema{};
        Ref schema_capsule = Ref::steal_optional(
            PyCapsule_New(schema, engine::schema_capsule_name, destroy_schema_capsule));
        // steal_optional lets the null through, so that the struct can be deleted before the
        // pending error is thrown; no capsule owns it at this point.
        if (!schema_capsule) {
            delete schema;
            support::throw_pending_error();
        }
        auto* array = new ArrowArray{};
        Ref array_capsule = Ref::steal_optional(
            PyCapsule_New(array, engine::array_capsule_name, destroy_array_capsule));
        if (!array_capsule) {
            delete array;
            support::throw_pending_error();
        }
        // Called last: from here on the capsules' destructors release whatever the export put into
        // the structs.
        engine::export_table(table, *schema, *array);
        return Ref::steal(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
    });
}

// names(table) -> list of column names; rows(table) -> int
PyObject* names(PyObject*, PyObject* capsule)
{
    return guarded([&] {
        const std::shared_ptr<const engine::Table>& table = table_of(capsule);
        std::vector<Ref> names;
        for (const Column& column : table->columns) {
            names.push_back(Ref::steal(PyUnicode_FromString(column.name().c_str())));
        }
        return support::list_from(std::move(names));
    });
}

PyObject* rows(PyObject*, PyObject* capsule)
{
    return guarded([&] { return Ref::steal(PyLong_FromLongLong(table_of(capsule)->rows())); });
}

// summation_chunk(count, buffer_size, reduce) -> int or None: the pieces in
// which numpy's add.reduce sums `count` float64 values, found by handing
// `reduce` (a callable summing float64 values given as bytes, as numpy
// does) the probes.
PyObject* summation_chunk(PyObject*, PyObject* args)
{
    return guarded([&] {
        Py_ssize_t count, buffer_size;
        PyObject* reduce;
        if (!PyArg_ParseTuple(args, "nnO:summation_chunk", &count, &buffer_size, &reduce)) {
            support::throw_pending_error();
        }
        if (count < 0 || buffer_size < 0) {
            raise(PyExc_ValueError, "count and buffer_size must not be negative");
        }
        // Runs Python code, so the GIL stays held during the probing. A failing `reduce` leaves as
        // a C++ exception right through the kernel, which is why the callback itself returns
        // nothing but true.
        auto numpy_sum = [&](const double* values, std::size_t n, double& result) {
            Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values),
                                                             static_cast<Py_ssize_t>(n * sizeof(double))));
            Ref sum = Ref::steal(PyObject_CallOneArg(reduce, bytes.get()));
            result = PyFloat_AsDouble(sum.get());
            // -1.0 can be a true sum, so the exception state decides.
            if (result == -1.0 && PyErr_Occurred()) {
                support::throw_pending_error();
            }
            return true;
        };
        std::optional<std::size_t> chunk = kernels::numpy_summation_chunk(static_cast<std::size_t>(count),
                                                                          static_cast<std::size_t>(buffer_size),
                                                                          numpy_sum);
        if (!chunk) {
            return Ref::borrow(Py_None);
        }
        return Ref::steal(PyLong_FromSize_t(*chunk));
    });
}

// kernels_alone(times_ns, values, offsets, jump_threshold, window_size,
//               minutes, altitude) -> (cpu seconds, level flights), for the
// benchmark: the simple method's kernels on ready arrays, on this thread.
PyObject* kernels_alone(PyObject*, PyObject* args)
{
    return guarded([&] {
        PyObject *times_object, *values_object, *offsets_object;
        // Only the four settings parsed below matter to these kernels; the others keep their
        // defaults.
        engine::Settings settings;
        Py_ssize_t window_size;
        long long minutes, altitude;
        if (!PyArg_ParseTuple(args, "OOOdnLL:kernels_alone", &times_object, &values_object, &offsets_object,
                              &settings.jump_threshold, &window_size, &minutes, &altitude)) {
            support::throw_pending_error();
        }
        settings.window_size = static_cast<std::size_t>(std::max<Py_ssize_t>(window_size, 1));
        settings.minutes = minutes;
        settings.altitude = altitude;
        std::vector<std::int64_t> times = int64_items(times_object, "times");
        std::vector<std::int64_t> offsets = int64_items(offsets_object, "offsets");
        // The view keeps the exporter's memory in place while the kernels read it without the GIL;
        // the times and offsets are copies.
        support::BufferView values = support::BufferView::of(values_object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (values.view().itemsize != 8 || values.view().format == nullptr ||
            std::strcmp(values.view().format, "d") != 0 ||
            static_cast<std::size_t>(values.view().len / 8) != times.size()) {
            raise(PyExc_TypeError, "values must be float64, one per time");
        }
        // Also rules out an empty list, for which offsets.size() - 1 below would wrap round to a
        // huge number of flights.
        check_offsets(offsets, times.size());
        const auto* value_data = static_cast<const double*>(values.view().buf);
        engine::KernelsAlone result;
        // An exception must not leave the block between the two macros, or the GIL would not be
        // taken back. The failure is noted in a flag and becomes a MemoryError once Python may be
        // called again.
        bool out_of_memory = false;
        Py_BEGIN_ALLOW_THREADS
        try {
            result = engine::kernels_alone(times.data(), value_data, offsets.data(), offsets.size() - 1, settings);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        Py_END_ALLOW_THREADS
        if (out_of_memory) {
            PyErr_NoMemory();
            support::throw_pending_error();
        }
        return Ref::steal(Py_BuildValue("(dn)", result.cpu_seconds, static_cast<Py_ssize_t>(result.level_flights)));
    });
}

// A bytearray holding the bytes of `items`.
template <typename T>
Ref bytearray_of(const std::vector<T>& items)
{
    // Copies the items in native byte order, eight bytes each for int64 and float64, so the vector
    // may go afterwards.
    return Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(items.data()),
                                                    static_cast<Py_ssize_t>(items.size() * sizeof(T))));
}

// sample_columns(body) -> (instants, values, float_values) or None: a service answer
// (bytes) of the usual JSON as UTC nanoseconds (int64) and values (int64, or float64
// when float_values) in bytearrays; None for any other body, which the caller reads
// its general way.
PyObject* sample_columns(PyObject*, PyObject* body)
{
    return guarded([&] {
        // bytes only: its memory cannot change while the GIL is released below.
        if (!PyBytes_Check(body)) {
            raise(PyExc_TypeError, "body must be bytes");
        }
        // A view into the bytes object, not a copy; the caller's reference keeps the object alive
        // while the GIL is released.
        const std::string_view text(PyBytes_AS_STRING(body), static_cast<std::size_t>(PyBytes_GET_SIZE(body)));
        std::optional<kernels::SampleColumns> columns;
        support::without_gil([&] { columns = kernels::read_sample_json(text); });
        if (!columns) {
            return Ref::borrow(Py_None);
        }
        Ref instants = bytearray_of(columns->instants);
        // Either `floats` or `integers` is read, as the flag says, and the same flag goes to the
        // caller, who could not tell the two apart from the raw bytes.
        Ref values = columns->float_values ? bytearray_of(columns->floats) : bytearray_of(columns->integers);
        return Ref::steal(PyTuple_Pack(3, instants.get(), values.get(), columns->float_values ? Py_True : Py_False));
    });
}

// The Parquet reader's exceptions as Python's: Unsupported and Damaged as
// NotImplementedError and ValueError, a failed open or read as OSError.
[[noreturn]] void raise_parquet_failure(const std::exception_ptr& failure, PyObject* path)
{
    // Throwing the stored exception again is the way to sort it by type. One that matches no
    // clause, such as std::bad_alloc, leaves this function as it is.
    try {
        std::rethrow_exception(failure);
    } catch (const engine::parquet::Unsupported& error) {
        raise(PyExc_NotImplementedError, error.what());
    } catch (const engine::parquet::Damaged& error) {
        raise(PyExc_ValueError, error.what());
    } catch (const std::system_error& error) {
        // strerror's text is in the locale's encoding; bytes that do not decode become surrogates
        // instead of hiding the real error behind a decoding one.
        Ref message = Ref::steal(PyUnicode_DecodeLocale(std::strerror(error.code().value()), "surrogateescape"));
        Ref code = Ref::steal(PyLong_FromLong(error.code().value()));
        // Given a number, a text and a path, OSError picks its own subclass, such as
        // FileNotFoundError for ENOENT. The argument list ends at the first null, so a null `path`
        // simply leaves the file name out.
        raise(Ref::steal(PyObject_CallFunctionObjArgs(PyExc_OSError, code.get(), message.get(), path, nullptr)));
    }
}

// Runs `work` (file reading, no interpreter) with the GIL released.
template <class Work>
void parquet_work(PyObject* path, Work&& work)
{
    // Carries the exception across the point where the GIL is taken back: thrown straight out of
    // the block it would skip Py_END_ALLOW_THREADS, and no Python error can be set before that.
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (...) {
        support::pass_forced_unwind();
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) {
        raise_parquet_failure(failure, path);
    }
}

// The path argument as the file system's bytes.
struct FsPath {
    // A bytes object that PyUnicode_FSConverter made. text() copies it into a string that can be
    // used without the GIL.
    Ref bytes;
    std::string text() const
    {
        return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    }
};

// Takes str, bytes or a path-like object, encodes it as the file system wants it and refuses
// embedded null characters.
FsPath fs_path(PyObject* path)
{
    PyObject* converted = nullptr;
    if (PyUnicode_FSConverter(path, &converted) == 0) {
        support::throw_pending_error();
    }
    return FsPath{Ref::steal(converted)};
}

Ref optional_int(const std::optional<std::int64_t>& value)
{
    return value ? Ref::steal(PyLong_FromLongLong(*value)) : Ref::borrow(Py_None);
}

// The dict takes its own reference, so `value` is passed as a Ref that drops the caller's one on
// return, whether or not the insertion worked.
void set(const Ref& dict, const char* key, Ref value)
{
    support::check_status(PyDict_SetItemString(dict.get(), key, value.get()));
}

Ref py_int(std::int64_t value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref py_bool(bool value) { return Ref::steal(PyBool_FromLong(value ? 1 : 0)); }

// parquet_layout(path) -> {"rows", "columns": [leaf column fields], "groups": [{"rows", "columns": [chunk fields]}]}
// For the tests of the Parquet reader.
PyObject* parquet_layout(PyObject*, PyObject* path_object)
{
    return guarded([&] {
        const FsPath path = fs_path(path_object);
        // Copied before the GIL is released, as a Python object must not be read without it.
        const std::string text = path.text();
        engine::parquet::Layout layout;
        parquet_work(path_object, [&] { layout = engine::parquet::read_layout(text); });
        Ref result = support::dict();
        set(result, "rows", py_int(layout.rows));
        std::vector<Ref> columns;
        for (const engine::parquet::LeafColumn& leaf : layout.columns) {
            // The name is decoded with surrogateescape, so that a file whose column names are not
            // valid UTF-8 can still be described.
            Ref column = support::dict();
            set(column, "name",
                Ref::steal(PyUnicode_DecodeUTF8(leaf.name.data(), static_cast<Py_ssize_t>(leaf.name.size()),
                                                "surrogateescape")));
            set(column, "physical", py_int(static_cast<int>(leaf.physical)));
            set(column, "optional", py_bool(leaf.optional));
            set(column, "timestamp_ticks_per_second", py_int(leaf.timestamp_ticks_per_second));
            set(column, "timestamp_utc", py_bool(leaf.timestamp_utc));
            set(column, "integer_bits", leaf.integer_bits ? py_int(*leaf.integer_bits) : Ref::borrow(Py_None));
            set(column, "integer_signed", py_bool(leaf.integer_signed));
            set(column, "other_logical_type", py_bool(leaf.other_logical_type));
            columns.push_back(std::move(column));
        }
        set(result, "columns", support::list_from(std::move(columns)));
        std::vector<Ref> groups;
        for (const engine::parquet::RowGroup& group : layout.groups) {
            Ref entry = support::dict();
            set(entry, "rows", py_int(group.rows));
            std::vector<Ref> chunks;
            for (const engine::parquet::ColumnChunk& chunk : group.columns) {
                Ref item = support::dict();
                set(item, "physical", py_int(static_cast<int>(chunk.physical)));
                set(item, "codec", py_int(chunk.codec));
                std::vector<Ref> encodings;
                for (const int encoding : chunk.encodings) {
                    encodings.push_back(py_int(encoding));
                }
                set(item, "encodings", support::list_from(std::move(encodings)));
                set(item, "num_values", py_int(chunk.num_values));
                set(item, "data_page_offset", py_int(chunk.data_page_offset));
                set(item, "dictionary_page_offset", optional_int(chunk.dictionary_page_offset));
                set(item, "total_compressed_size", py_int(chunk.total_compressed_size));
                set(item, "null_count", optional_int(chunk.null_count));
                set(item, "min_int", optional_int(chunk.min_int));
                set(item, "max_int", optional_int(chunk.max_int));
                chunks.push_back(std::move(item));
            }
            set(entry, "columns", support::list_from(std::move(chunks)));
            groups.push_back(std::move(entry));
        }
        set(result, "groups", support::list_from(std::move(groups)));
        return result;
    });
}

// parquet_column(path, group, column) -> (values' bytes, "q" or "d", validity bytes or None)
// For the tests of the Parquet reader.
PyObject* parquet_column(PyObject*, PyObject* args)
{
    return guarded([&] {
        PyObject* path_object;
        Py_ssize_t group, column;
        if (!PyArg_ParseTuple(args, "Onn:parquet_column", &path_object, &group, &column)) {
            support::throw_pending_error();
        }
        const FsPath path = fs_path(path_object);
        const std::string text = path.text();
        engine::parquet::Layout layout;
        engine::parquet::Values values;
        // The range is known only once the layout is read, which happens without the GIL, where no
        // IndexError can be raised. The flag brings the answer out and keeps decode from seeing a
        // bad index.
        bool in_range = true;
        parquet_work(path_object, [&] {
            layout = engine::parquet::read_layout(text);
            in_range = group >= 0 && column >= 0 && static_cast<std::size_t>(group) < layout.groups.size() &&
                       static_cast<std::size_t>(column) < layout.columns.size();
            if (in_range) {
                engine::parquet::decode(layout, static_cast<std::size_t>(group), static_cast<std::size_t>(column),
                                        values);
            }
        });
        if (!in_range) {
            raise(PyExc_IndexError, "no such row group or column");
        }
        // A chunk without values leaves both vectors empty, so the physical type decides the
        // format then: an empty float column still answers "d".
        const bool floats = !values.floats.empty() ||
                            layout.columns[static_cast<std::size_t>(column)].physical ==
                                engine::parquet::Physical::float32 ||
                            layout.columns[static_cast<std::size_t>(column)].physical ==
                                engine::parquet::Physical::float64;
        Ref data = floats ? Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.floats.data()),
                                                                 static_cast<Py_ssize_t>(values.floats.size() * 8)))
                          : Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.ints.data()),
                                                                 static_cast<Py_ssize_t>(values.ints.size() * 8)));
        Ref format = Ref::steal(PyUnicode_FromString(floats ? "d" : "q"));
        // No validity bytes means that the reader reported none, and None says so; an empty bytes
        // object would look like a chunk without rows.
        Ref valid = values.valid.empty()
                        ? Ref::borrow(Py_None)
                        : Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.valid.data()),
                                                               static_cast<Py_ssize_t>(values.valid.size())));
        return Ref::steal(PyTuple_Pack(3, data.get(), format.get(), valid.get()));
    });
}

// --- Parquet files read here ---------------------------------------------------------

constexpr const char* reader_capsule_name = "vantrosk.engine.parquet_reader";
// Each kind of capsule has its own name, because the pointer inside is cast on the strength of
// that name alone: a rows capsule given to parquet_next is refused.
constexpr const char* rows_capsule_name = "vantrosk.engine.flight_rows";

// Runs `work` with the GIL released; what it throws comes back as the Python error it
// stands for (see raise_parquet_failure), flights whose rows do not stand together as
// NotImplementedError, like any file the reader does not take.
template <class Work>
void direct_work(Work&& work)
{
    // There is no path to give, since the work may span several files; an OSError from here
    // therefore carries only its number and text.
    parquet_work(nullptr, [&] {
        try {
            work();
        } catch (const engine::parquet::NotGrouped& error) {
            throw engine::parquet::Unsupported(error.what());
        }
    });
}

// The type in the cast must be the one that capsule_of stored under this name, down to the const,
// as in destroy_rows_capsule below.
void destroy_reader_capsule(PyObject* capsule)
{
    delete static_cast<std::shared_ptr<engine::parquet::DirectReader>*>(
        PyCapsule_GetPointer(capsule, reader_capsule_name));
}

void destroy_rows_capsule(PyObject* capsule)
{
    delete static_cast<std::shared_ptr<const engine::parquet::FlightRows>*>(
        PyCapsule_GetPointer(capsule, rows_capsule_name));
}

// T has to be the type that capsule_of was given for `name`; the name is all that is checked at
// run time. The reference lives in the capsule, so whoever lets the capsule go must copy the
// shared_ptr first.
template <class T>
const std::shared_ptr<T>& held_in(PyObject* capsule, const char* name)
{
    auto* held = static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, name));
    if (held == nullptr) {
        support::throw_pending_error();
    }
    return *held;
}

// The general form of table_capsule: a shared_ptr on the heap that `destroy` deletes, or that is
// freed here when no capsule could be made.
template <class T>
Ref capsule_of(std::shared_ptr<T> object, const char* name, PyCapsule_Destructor destroy)
{
    auto* held = new std::shared_ptr<T>(std::move(object));
    PyObject* capsule = PyCapsule_New(held, name, destroy);
    if (capsule == nullptr) {
        delete held;
    }
    return Ref::steal(capsule);
}

// parquet_reader(paths, columns, ticks_per_second, integer_values) -> reader: the
// files' flights, each file's (key, time, value) column indices in `columns`.
PyObject* parquet_reader(PyObject*, PyObject* args)
{
    return guarded([&] {
        PyObject *paths_object, *columns_object;
        long long ticks_per_second;
        int integer_values;
        if (!PyArg_ParseTuple(args, "OOLp:parquet_reader", &paths_object, &columns_object, &ticks_per_second,
                              &integer_values)) {
            support::throw_pending_error();
        }
        if (ticks_per_second != 1'000 && ticks_per_second != 1'000'000 && ticks_per_second != 1'000'000'000) {
            raise(PyExc_ValueError, "ticks_per_second must be 1000, 1000000 or 1000000000");
        }
        Ref paths = Ref::steal(PySequence_Fast(paths_object, "paths must be a sequence"));
        Ref columns = Ref::steal(PySequence_Fast(columns_object, "columns must be a sequence"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(paths.get());
        if (PySequence_Fast_GET_SIZE(columns.get()) != count) {
            raise(PyExc_ValueError, "one set of columns per path");
        }
        std::vector<std::string> names;
        std::vector<engine::parquet::FileColumns> places;
        // All paths and indices are turned into C++ values here, with the GIL held, because
        // direct_work below runs without it.
        for (Py_ssize_t i = 0; i < count; ++i) {
            names.push_back(fs_path(PySequence_Fast_GET_ITEM(paths.get(), i)).text());
            std::vector<std::int64_t> three = int64_items(PySequence_Fast_GET_ITEM(columns.get(), i), "columns");
            // A negative index must be caught before the casts to size_t, which would turn -1 into
            // the largest number there is.
            if (three.size() != 3 || std::any_of(three.begin(), three.end(), [](std::int64_t k) { return k < 0; })) {
                raise(PyExc_ValueError, "each file's columns are three indices");
            }
            places.push_back({static_cast<std::size_t>(three[0]), static_cast<std::size_t>(three[1]),
                              static_cast<std::size_t>(three[2])});
        }
        // Declared outside, so that the reader built without the GIL can be wrapped in a capsule
        // after it is taken back.
        std::shared_ptr<engine::parquet::DirectReader> reader;
        direct_work([&] {
            std::vector<engine::parquet::Layout> layouts;
            for (std::size_t i = 0; i < names.size(); ++i) {
                // Appended in the order of the paths, so that layouts[i] and places[i] speak of
                // the same file.
                layouts.push_back(engine::parquet::read_layout(names[i]));
                const std::size_t width = layouts.back().columns.size();
                // The width is known only now: in a file of five columns the indices 0 to 4 pass
                // and 5 is refused. Unsupported reaches Python as NotImplementedError.
                if (places[i].key >= width || places[i].time >= width || places[i].value >= width) {
                    throw engine::parquet::Unsupported("a column index beyond the file's columns");
                }
            }
            reader = std::make_shared<engine::parquet::DirectReader>(std::move(layouts), std::move(places),
                                                                     ticks_per_second, integer_values != 0);
        });
        return capsule_of(std::move(reader), reader_capsule_name, destroy_reader_capsule);
    });
}

// parquet_next(reader, rows, settings) -> None at the end, or (keys, spans, rows,
// level-flight table, flight table): the next whole flights (at least `rows` rows
// of them unless the files end) run on the pool; keys the flights' keys, spans each
// one's last tick less its first, rows the flights' rows for parquet_rows.
PyObject* parquet_next(PyObject*, PyObject* args)
{
    return guarded([&] {
        PyObject *reader_object, *settings;
        Py_ssize_t rows;
        if (!PyArg_ParseTuple(args, "OnO:parquet_next", &reader_object, &rows, &settings)) {
            support::throw_pending_error();
        }
        // The capsule's reader is held here: the capsule may go while the GIL is released.
        std::shared_ptr<engine::parquet::DirectReader> reader =
            held_in<engine::parquet::DirectReader>(reader_object, reader_capsule_name);
        engine::Work work;
        read_settings(settings, work);
        // Shared from the start because the rows outlive this call: the capsule returned at the
        // end keeps them for parquet_rows.
        auto flights = std::make_shared<std::optional<engine::parquet::FlightRows>>();
        // The reader hands out its flights in turn, so calls take its mutex one at a time. The
        // wait happens without the GIL, and the mutex is let go before the GIL is taken back, so
        // neither is waited for while the other is held. A request below 1 row counts as 1.
        direct_work([&] {
            std::lock_guard<std::mutex> one_at_a_time(reader->busy());
            *flights = reader->next(static_cast<std::size_t>(std::max<Py_ssize_t>(rows, 1)), work.threads);
        });
        if (!*flights) {
            return Ref::borrow(Py_None);
        }
        const engine::parquet::FlightRows& found = **flights;
        // A view over the arrays in `found`, without a copy. `flights` holds them until the pool
        // is done.
        engine::InputColumns columns = engine::parquet::columns_over(found, reader->ticks_per_second(),
                                                                     reader->integer_values());
        work.columns = &columns;
        work.offsets = &found.offsets;
        Ref tables = run_work(work);
        const std::size_t count = found.keys.size();
        // Built only after the run, with the GIL held, as each key and span is a Python int.
        std::vector<Ref> keys, spans;
        keys.reserve(count);
        spans.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            keys.push_back(Ref::steal(PyLong_FromLongLong(found.keys[i])));
            const auto begin = found.ticks.begin() + found.offsets[i];
            const auto end = found.ticks.begin() + found.offsets[i + 1];
            // The least and greatest ticks are searched for, so the rows need not be in time
            // order: 30, 10, 20 give a span of 20. Both iterators are dereferenced below, so a
            // flight must have at least one row.
            const auto [low, high] = std::minmax_element(begin, end);
            // In Python's integers: a span of extreme ticks overflows int64.
            spans.push_back(Ref::steal(PyNumber_Subtract(Ref::steal(PyLong_FromLongLong(*high)).get(),
                                                         Ref::steal(PyLong_FromLongLong(*low)).get())));
        }
        // Shares ownership of the whole optional but points to the FlightRows inside it, so
        // parquet_rows gets at the rows without copying them and they live as long as the capsule.
        std::shared_ptr<const engine::parquet::FlightRows> kept(flights, &**flights);
        Ref held = capsule_of(std::move(kept), rows_capsule_name, destroy_rows_capsule);
        // Unpacks run_work's pair, so that Python receives one flat tuple of five.
        return support::tuple_of(support::list_from(std::move(keys)), support::list_from(std::move(spans)), held,
                                 Ref::borrow(PyTuple_GET_ITEM(tables.get(), 0)),
                                 Ref::borrow(PyTuple_GET_ITEM(tables.get(), 1)));
    });
}

// parquet_rows(rows, index) -> (ticks, values): flight `index`'s ticks (int64) and
// values (int64 or float64, as the reader's) as bytes.
PyObject* parquet_rows(PyObject*, PyObject* args)
{
    return guarded([&] {
        PyObject* rows_object;
        Py_ssize_t index;
        if (!PyArg_ParseTuple(args, "On:parquet_rows", &rows_object, &index)) {
            support::throw_pending_error();
        }
        const std::shared_ptr<const engine::parquet::FlightRows>& rows =
            held_in<const engine::parquet::FlightRows>(rows_object, rows_capsule_name);
        // A negative index is an error here and does not count from the end as in a Python
        // sequence.
        if (index < 0 || static_cast<std::size_t>(index) >= rows->keys.size()) {
            raise(PyExc_IndexError, "no such flight");
        }
        // Offsets of 0, 4, 10 make flight 1 the rows 4 to 9: six rows, or 48 bytes each of ticks
        // and values. The extra last offset is what makes index + 1 valid for the last flight.
        const auto begin = static_cast<std::size_t>(rows->offsets[static_cast<std::size_t>(index)]);
        const auto end = static_cast<std::size_t>(rows->offsets[static_cast<std::size_t>(index) + 1]);
        // Copies whole 8-byte cells, the size of ticks, integers and floats alike.
        auto bytes = [](const void* first, std::size_t count) {
            return Ref::steal(
                PyBytes_FromStringAndSize(static_cast<const char*>(first), static_cast<Py_ssize_t>(count * 8)));
        };
        Ref ticks = bytes(rows->ticks.data() + begin, end - begin);
        // Only one of the two value vectors is taken. With both empty the integer branch is used,
        // which yields empty bytes just the same.
        Ref values = rows->ints.empty() && !rows->floats.empty() ? bytes(rows->floats.data() + begin, end - begin)
                                                                 : bytes(rows->ints.data() + begin, end - begin);
        return support::tuple_of(ticks, values);
    });
}

// lists(table) -> {name: list}: a table's columns as Python lists (None for nulls).
PyObject* lists(PyObject*, PyObject* capsule)
{
    return guarded([&] {
        const std::shared_ptr<const engine::Table>& table = table_of(capsule);
        Ref result = support::dict();
        for (const Column& column : table->columns) {
            const std::int64_t length = column.length();
            std::vector<Ref> items;
            items.reserve(static_cast<std::size_t>(length));
            for (std::int64_t k = 0; k < length; ++k) {
                Ref item;
                // Validity is asked before the kind, since a null cell has no value to read
                // whatever its column's type.
                if (!column.valid(k)) {
                    item = Ref::borrow(Py_None);
                } else if (column.kind() == Column::Kind::int64) {
                    item = Ref::steal(PyLong_FromLongLong(column.int_at(k)));
                } else if (column.kind() == Column::Kind::float64) {
                    item = Ref::steal(PyFloat_FromDouble(column.float_at(k)));
                } else {
                    const std::string_view text = column.text_at(k);
                    // Decoded strictly: text that is not valid UTF-8 raises instead of being
                    // altered.
                    item = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
                }
                items.push_back(std::move(item));
            }
            // The dict keeps its own reference to the list, so the temporary may go at the end of
            // the statement.
            support::check_status(
                PyDict_SetItemString(result.get(), column.name().c_str(), support::list_from(std::move(items)).get()));
        }
        return result;
    });
}

// The flag fixes what a function's second parameter is: the argument itself for METH_O, a tuple to
// be parsed for METH_VARARGS. Changing one without the other would make a function misread its
// input. The row of nulls ends the table.
PyMethodDef methods[] = {
    {"run", run, METH_VARARGS, "The flights of a batch on the kernels: (level-flight table, flight table)."},
    {"export", export_, METH_O, "A table as (arrow_schema, arrow_array) capsules."},
    {"names", names, METH_O, "A table's column names."},
    {"rows", rows, METH_O, "A table's row count."},
    {"summation_chunk", summation_chunk, METH_VARARGS, "The pieces numpy sums float64 arrays in."},
    {"kernels_alone", kernels_alone, METH_VARARGS, "For the benchmark: the simple method's kernels on ready arrays."},
    {"sample_columns", sample_columns, METH_O, "A service answer of the usual JSON as columns, or None."},
    {"parquet_reader", parquet_reader, METH_VARARGS, "A reader of the flights of plain Parquet files."},
    {"parquet_next", parquet_next, METH_VARARGS, "The reader's next whole flights, run on the kernels."},
    {"parquet_rows", parquet_rows, METH_VARARGS, "One flight's ticks and values, as bytes."},
    {"lists", lists, METH_O, "A table's columns as Python lists."},
    {"parquet_layout", parquet_layout, METH_O, "For the tests: a Parquet file's layout as the native reader reads it."},
    {"parquet_column", parquet_column, METH_VARARGS,
     "For the tests: one column chunk as the native reader decodes it."},
    {nullptr, nullptr, 0, nullptr},
};

// A release as a Python tuple, so that {1, 2, 3} becomes (1, 2, 3), which compares part by part.
Ref release_tuple(const std::array<int, 3>& release)
{
    return Ref::steal(Py_BuildValue("(iii)", release[0], release[1], release[2]));
}

// Publishes the limits that the native code holds as constants, so that the Python side can read
// them from this module and need not repeat the numbers.
int exec_module(PyObject* module)
{
    return support::guarded_status([&] {
        auto add = [&](const char* name, Ref value) {
            // PyModule_AddObjectRef does not take over the reference, so `value` can drop its own
            // when the lambda returns.
            support::check_status(PyModule_AddObjectRef(module, name, value.get()));
        };
        // The two inner tuples are temporaries that last until the end of the full expression, by
        // which time PyTuple_Pack has taken references of its own.
        add("VERIFIED_PANDAS", Ref::steal(PyTuple_Pack(2, release_tuple(native::lowest_verified_pandas).get(),
                                                       release_tuple(native::first_unverified_pandas).get())));
        add("LARGEST_DETECTION_MINUTES", Ref::steal(PyLong_FromLongLong(native::largest_detection_minutes)));
        add("LARGEST_EXACT_INTEGER", Ref::steal(PyLong_FromLongLong(native::largest_exact_integer)));
        add("VERIFIED_SCIKIT_LEARN",
            Ref::steal(PyTuple_Pack(2, release_tuple(native::lowest_verified_scikit_learn).get(),
                                    release_tuple(native::first_unverified_scikit_learn).get())));
    });
}

// The second slot declares that the module works in subinterpreters that each have their own GIL.
// That holds only while no Python object is kept in a static variable, since interpreters would
// then share it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The size of 0 says that the module keeps no state of its own: readers, tables and rows live in
// the capsules that Python holds.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "The columnar engine: many flights per native call.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Multi-phase initialisation: this returns just the definition, and the interpreter then creates
// the module and runs exec_module on it, once for each interpreter that imports it.
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&module_def); }
