// vantrosk._kernels: the one-dimensional kernels on their own, for the tests
// that hold them against scikit-learn call by call and for the benchmarks.
// Not part of the package's surface.
#include <Python.h>

#include "kernels/dbscan_1d.hpp"
#include "kernels/scikit_learn_releases.hpp"
#include "kernels/silhouette_1d.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace {

// A C-contiguous one-dimensional buffer of 8-byte items in the given format.
bool read_vector(PyObject* object, const char* format, std::vector<char>& bytes, Py_ssize_t& count)
{
    Py_buffer view;
    if (PyObject_GetBuffer(object, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        return false;
    }
    bool good = view.ndim == 1 && view.itemsize == 8 && view.format != nullptr &&
                (std::strcmp(view.format, format) == 0 || (format[0] == 'q' && std::strcmp(view.format, "l") == 0));
    if (good) {
        count = view.shape[0];
        bytes.assign(static_cast<const char*>(view.buf), static_cast<const char*>(view.buf) + view.len);
    } else {
        PyErr_Format(PyExc_TypeError, "expected a contiguous one-dimensional array of format %s", format);
    }
    PyBuffer_Release(&view);
    return good;
}

// dbscan_labels(values: float64 array, eps: float, min_samples: int) -> list[int]
PyObject* dbscan_labels(PyObject*, PyObject* args) noexcept
{
    PyObject* values_object;
    double eps;
    Py_ssize_t min_samples;
    if (!PyArg_ParseTuple(args, "Odn", &values_object, &eps, &min_samples)) {
        return nullptr;
    }
    if (min_samples < 1) {
        PyErr_SetString(PyExc_ValueError, "min_samples must be at least 1");
        return nullptr;
    }
    try {
        std::vector<char> bytes;
        Py_ssize_t count = 0;
        if (!read_vector(values_object, "d", bytes, count)) {
            return nullptr;
        }
        std::vector<std::int64_t> labels(static_cast<std::size_t>(count));
        Py_BEGIN_ALLOW_THREADS
        vantrosk::kernels::dbscan_1d(reinterpret_cast<const double*>(bytes.data()), labels.size(), eps,
                                     static_cast<std::size_t>(min_samples), labels.data());
        Py_END_ALLOW_THREADS
        PyObject* list = PyList_New(count);
        if (list == nullptr) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* label = PyLong_FromLongLong(labels[static_cast<std::size_t>(i)]);
            if (label == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, i, label);
        }
        return list;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// silhouette(values: float64 array, labels: int64 array) -> float | None
// (None where scikit-learn raises over the number of labels).
PyObject* silhouette(PyObject*, PyObject* args) noexcept
{
    PyObject* values_object;
    PyObject* labels_object;
    if (!PyArg_ParseTuple(args, "OO", &values_object, &labels_object)) {
        return nullptr;
    }
    try {
        std::vector<char> values, labels;
        Py_ssize_t count = 0, label_count = 0;
        if (!read_vector(values_object, "d", values, count) || !read_vector(labels_object, "q", labels, label_count)) {
            return nullptr;
        }
        if (count != label_count) {
            PyErr_SetString(PyExc_ValueError, "values and labels differ in length");
            return nullptr;
        }
        std::optional<double> score;
        Py_BEGIN_ALLOW_THREADS
        vantrosk::kernels::SilhouetteBatch batch(reinterpret_cast<const double*>(values.data()),
                                                 static_cast<std::size_t>(count),
                                                 {reinterpret_cast<const std::int64_t*>(labels.data())});
        if (batch.scorable(0)) {
            batch.accumulate(0, batch.distinct_values());
            score = batch.score(0);
        }
        Py_END_ALLOW_THREADS
        if (!score) {
            Py_RETURN_NONE;
        }
        return PyFloat_FromDouble(*score);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// numpy_sum(values: float64 array) -> float, as np.add.reduce sums it.
PyObject* numpy_sum(PyObject*, PyObject* values_object) noexcept
{
    try {
        std::vector<char> values;
        Py_ssize_t count = 0;
        if (!read_vector(values_object, "d", values, count)) {
            return nullptr;
        }
        return PyFloat_FromDouble(
            vantrosk::kernels::numpy_sum(reinterpret_cast<const double*>(values.data()), static_cast<std::size_t>(count)));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* verified_scikit_learn(PyObject*, PyObject*) noexcept
{
    const auto& low = vantrosk::kernels::lowest_verified_scikit_learn;
    const auto& high = vantrosk::kernels::first_unverified_scikit_learn;
    return Py_BuildValue("((iii)(iii))", low[0], low[1], low[2], high[0], high[1], high[2]);
}

PyMethodDef methods[] = {
    {"dbscan_labels", dbscan_labels, METH_VARARGS, "DBSCAN labels of one feature, as the filter computes them."},
    {"silhouette", silhouette, METH_VARARGS, "Mean silhouette coefficient of one feature, or None."},
    {"numpy_sum", numpy_sum, METH_O, "Sum of a float64 array in numpy's pairwise order."},
    {"verified_scikit_learn", verified_scikit_learn, METH_NOARGS,
     "(lowest verified release, first unverified release) of scikit-learn."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "vantrosk._kernels", "The one-dimensional kernels, for tests and benchmarks.", 0,
    methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kernels() { return PyModuleDef_Init(&module_definition); }
