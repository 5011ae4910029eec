// vantrosk._kernels: the one-dimensional kernels on their own, for the tests
// that hold them against scikit-learn call by call and for the benchmarks.
// Not part of the package's surface.
#include <Python.h>

#include "kernels/dbscan_1d.hpp"
#include "kernels/level_flight_text.hpp"
#include "kernels/silhouette_1d.hpp"
#include "native/guard_facts.hpp"
#include "native/numpy_summation.hpp"
#include "support/buffer.hpp"
#include "support/error.hpp"
#include "support/gil.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

using vantrosk::support::guarded;
using vantrosk::support::raise;
using vantrosk::support::Ref;

// A C-contiguous one-dimensional buffer of 8-byte items in the given format.
void read_vector(PyObject* object, const char* format, std::vector<char>& bytes, Py_ssize_t& count)
{
    // The view is local to this function; what the caller keeps is the copy made at the end.
    auto buffer = vantrosk::support::BufferView::of(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const Py_buffer& view = buffer.view();
    // An int64 array reports its format as "q" or "l" depending on the platform's C long, so "l"
    // is accepted where "q" is asked for, and the item size of 8 keeps out a four-byte long. An
    // array in foreign byte order has a prefixed format such as ">d" and fails the comparison.
    bool good = view.ndim == 1 && view.itemsize == 8 && view.format != nullptr &&
                (std::strcmp(view.format, format) == 0 || (format[0] == 'q' && std::strcmp(view.format, "l") == 0));
    if (!good) {
        // The temporary message lives until the end of the full expression, so it is still there
        // while raise uses it.
        raise(
            PyExc_TypeError,
            Ref::steal(PyUnicode_FromFormat("expected a contiguous one-dimensional array of format %s", format)).get());
    }
    count = view.shape[0];
    // view.len counts bytes, not items: three float64 values give a count of 3 and 24 bytes. The
    // copy lets callers read the data with the GIL released, whatever Python code does to the
    // array meanwhile.
    bytes.assign(static_cast<const char*>(view.buf), static_cast<const char*>(view.buf) + view.len);
}

void check_chunk(Py_ssize_t chunk)
{
    // The chunk arrives signed and is later cast to std::size_t, where -1 would turn into the
    // largest possible size.
    if (chunk < 0) {
        raise(PyExc_ValueError, "summation_chunk must not be negative");
    }
}

// dbscan_labels(values: float64 array, eps: float, min_samples: int) -> bytes
// (the int64 labels, native byte order)
PyObject* dbscan_labels(PyObject*, PyObject* args)
{
    PyObject* values_object;
    double eps;
    Py_ssize_t min_samples;
    // A failed parse has already set the Python exception, so returning null is enough and no
    // guard is needed. The parsed object is borrowed from args, which the caller keeps alive
    // during the call.
    if (!PyArg_ParseTuple(args, "Odn", &values_object, &eps, &min_samples)) {
        return nullptr;
    }
    return guarded([&] {
        // This has to come before the cast to std::size_t below, which would turn a negative
        // number into a huge one.
        if (min_samples < 1) {
            raise(PyExc_ValueError, "min_samples must be at least 1");
        }
        std::vector<char> bytes;
        Py_ssize_t count = 0;
        read_vector(values_object, "d", bytes, count);
        std::vector<std::int64_t> labels(static_cast<std::size_t>(count));
        // Nothing inside may touch a Python object: the lambda works only on the copied bytes, the
        // label vector and plain numbers.
        vantrosk::support::without_gil([&] {
            vantrosk::kernels::dbscan_1d(reinterpret_cast<const double*>(bytes.data()), labels.size(), eps,
                                         static_cast<std::size_t>(min_samples), labels.data());
        });
        // The result is raw memory, eight bytes a label: three labels give 24 bytes, which the
        // caller has to read back as int64.
        return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(labels.data()),
                                                    static_cast<Py_ssize_t>(labels.size() * sizeof(std::int64_t))));
    });
}

// silhouette(values: float64 array, labels: int64 array, summation_chunk=0)
// -> float | None (None where scikit-learn raises over the number of labels).
PyObject* silhouette(PyObject*, PyObject* args)
{
    PyObject* values_object;
    PyObject* labels_object;
    Py_ssize_t chunk = 0;
    // The chunk is optional and stays 0 when left out, which means one pairwise sum over the whole
    // array.
    if (!PyArg_ParseTuple(args, "OO|n", &values_object, &labels_object, &chunk)) {
        return nullptr;
    }
    return guarded([&] {
        check_chunk(chunk);
        std::vector<char> values, labels;
        Py_ssize_t count = 0, label_count = 0;
        read_vector(values_object, "d", values, count);
        read_vector(labels_object, "q", labels, label_count);
        // The batch is given a single length for both arrays, so a shorter label array would be
        // read past its end.
        if (count != label_count) {
            raise(PyExc_ValueError, "values and labels differ in length");
        }
        std::optional<double> score;
        vantrosk::support::without_gil([&] {
            // The braces hold one label array, which is why the calls below use index 0.
            vantrosk::kernels::SilhouetteBatch batch(reinterpret_cast<const double*>(values.data()),
                                                     static_cast<std::size_t>(count),
                                                     {reinterpret_cast<const std::int64_t*>(labels.data())});
            // Labels that cannot be scored leave the optional empty. The None for them is made
            // only after this block, since no Python object may be created without the GIL.
            if (batch.scorable(0)) {
                batch.accumulate(0, batch.distinct_values());
                score = batch.score(0, static_cast<std::size_t>(chunk));
            }
        });
        // This tests whether there is a score, not its value: a coefficient of 0.0 is returned as
        // a float.
        if (!score) {
            return vantrosk::support::none();
        }
        return Ref::steal(PyFloat_FromDouble(*score));
    });
}

// numpy_sum(values: float64 array, chunk=0) -> float, as np.add.reduce sums it
// with that summation chunk.
PyObject* numpy_sum(PyObject*, PyObject* args)
{
    PyObject* values_object;
    Py_ssize_t chunk = 0;
    if (!PyArg_ParseTuple(args, "O|n", &values_object, &chunk)) {
        return nullptr;
    }
    return guarded([&] {
        check_chunk(chunk);
        std::vector<char> values;
        Py_ssize_t count = 0;
        read_vector(values_object, "d", values, count);
        // Neither cast can wrap: count is the length of a buffer and chunk has passed check_chunk.
        return Ref::steal(PyFloat_FromDouble(
            vantrosk::kernels::numpy_sum(reinterpret_cast<const double*>(values.data()),
                                         static_cast<std::size_t>(count), static_cast<std::size_t>(chunk))));
    });
}

// summation_chunk(count: int) -> int | None: how the running numpy sums that
// many values for a mean, found as the filter finds it (the same code).
PyObject* summation_chunk(PyObject*, PyObject* args)
{
    Py_ssize_t count;
    // The count is parsed as a signed number so that a negative one is reported below instead of
    // wrapping.
    if (!PyArg_ParseTuple(args, "n", &count)) {
        return nullptr;
    }
    return guarded([&] {
        if (count < 0) {
            raise(PyExc_ValueError, "count must not be negative");
        }
        // The GIL stays held here, unlike in the kernel calls above, because the search calls
        // numpy.
        auto chunk = vantrosk::native::summation_chunk(static_cast<std::size_t>(count));
        // Only an empty optional becomes None; a chunk of 0 is a real answer, the whole array
        // summed pairwise.
        if (!chunk) {
            return vantrosk::support::none();
        }
        return Ref::steal(PyLong_FromSize_t(*chunk));
    });
}

// The four rates are those of s, ms, us and ns, the same ones sample_table accepts as a column's
// unit.
bool known_unit(long long ticks_per_second)
{
    return ticks_per_second == 1 || ticks_per_second == 1'000 || ticks_per_second == 1'000'000 ||
           ticks_per_second == 1'000'000'000;
}

// utc_time_text(ticks: int, ticks_per_second: int) -> str | None
PyObject* utc_time_text(PyObject*, PyObject* args)
{
    long long ticks, ticks_per_second;
    // "L" raises OverflowError for an int outside long long, so ticks are never silently
    // truncated.
    if (!PyArg_ParseTuple(args, "LL", &ticks, &ticks_per_second)) {
        return nullptr;
    }
    return guarded([&] {
        // Only the unit is checked: negative ticks go on to the kernel, whereas duration_text
        // refuses them.
        if (!known_unit(ticks_per_second)) {
            raise(PyExc_ValueError, "ticks_per_second must be 1, 10**3, 10**6 or 10**9");
        }
        std::optional<std::string> text = vantrosk::kernels::utc_time_text(ticks, ticks_per_second);
        if (!text) {
            return vantrosk::support::none();
        }
        return Ref::steal(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
    });
}

// duration_text(ticks: int, ticks_per_second: int) -> str
PyObject* duration_text(PyObject*, PyObject* args)
{
    long long ticks, ticks_per_second;
    if (!PyArg_ParseTuple(args, "LL", &ticks, &ticks_per_second)) {
        return nullptr;
    }
    return guarded([&] {
        // Both conditions share one message, so the error does not tell a wrong unit from a
        // negative span.
        if (!known_unit(ticks_per_second) || ticks < 0) {
            raise(PyExc_ValueError, "a span of non-negative ticks of a known unit is needed");
        }
        std::string text = vantrosk::kernels::duration_text(ticks, ticks_per_second);
        return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// The pair is a half-open range, here ((1, 5, 2), (1, 11, 0)): 1.5.2 is inside it and 1.11.0 is
// not. Py_BuildValue returns null with the exception set when it fails, so the result can be
// passed on unguarded.
PyObject* verified_scikit_learn(PyObject*, PyObject*)
{
    const auto& low = vantrosk::native::lowest_verified_scikit_learn;
    const auto& high = vantrosk::native::first_unverified_scikit_learn;
    return Py_BuildValue("((iii)(iii))", low[0], low[1], low[2], high[0], high[1], high[2]);
}

// Built like the pair above from the bounds pandas_is_verified uses, so tests see the range the
// guards apply.
PyObject* verified_pandas(PyObject*, PyObject*)
{
    const auto& low = vantrosk::native::lowest_verified_pandas;
    const auto& high = vantrosk::native::first_unverified_pandas;
    return Py_BuildValue("((iii)(iii))", low[0], low[1], low[2], high[0], high[1], high[2]);
}

// The interpreter keeps pointers into this table, so it must have static storage, and the row of
// nulls marks its end. METH_NOARGS functions still take two parameters, the second being null.
PyMethodDef methods[] = {
    {"dbscan_labels", dbscan_labels, METH_VARARGS, "DBSCAN labels of one feature, as the filter computes them."},
    {"silhouette", silhouette, METH_VARARGS, "Mean silhouette coefficient of one feature, or None."},
    {"numpy_sum", numpy_sum, METH_VARARGS, "Sum of a float64 array in numpy's pairwise order."},
    {"summation_chunk", summation_chunk, METH_VARARGS, "How numpy sums that many values for a mean (0: whole)."},
    {"utc_time_text", utc_time_text, METH_VARARGS, "A UTC time as the level-flight table writes it, or None."},
    {"duration_text", duration_text, METH_VARARGS, "A span as the level-flight table writes its duration."},
    {"verified_scikit_learn", verified_scikit_learn, METH_NOARGS,
     "(lowest verified release, first unverified release) of scikit-learn."},
    {"verified_pandas", verified_pandas, METH_NOARGS, "(lowest verified release, first unverified release) of pandas."},
    {nullptr, nullptr, 0, nullptr},
};

// The first slot declares that the module can be loaded in subinterpreters that each have their
// own GIL, so a change that adds shared mutable state has to reconsider it. Without an exec slot,
// no code of the module's own runs on import.
PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The 0 is the size of the per-module state: there is none, and multi-phase initialisation does
// not accept a negative size. The three nulls at the end are the traverse, clear and free hooks,
// not needed without state.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "vantrosk._kernels",
    "The one-dimensional kernels, for tests and benchmarks.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// This returns the definition, not a finished module; the import system creates the module from it
// and its slots. The name after PyInit_ must match the last part of the module name.
PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&module_definition); }
