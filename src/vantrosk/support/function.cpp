#include "support/function.hpp"

#include "support/call.hpp"
#include "support/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace vantrosk::support {

namespace {

constexpr std::size_t max_parameters = 16;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;  // tuple or None
    PyObject* code;
    PyObject* parameter_names;  // tuple of interned str, shared per FunctionSpec
    PyObject* dict;
    PyObject* weakrefs;
};

PyTypeObject* function_type = nullptr;

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// The parameter names and the code object depend only on the FunctionSpec, so they
// are built once per FunctionSpec and shared by every function made from it.
struct SharedParts {
    PyObject* parameter_names;
    PyObject* code;
};

Ref build_code(const FunctionSpec& spec, PyObject* parameter_names)
{
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<vantrosk.quelmar>", spec.name, 0)));
    Ref count = integer(static_cast<long long>(spec.parameters.size()));
    Ref qualname = text(spec.qualname);
    Ref flags = integer(CO_OPTIMIZED | CO_NEWLOCALS);
    return call_method(empty, "replace"_py, kw("co_argcount"_py, count), kw("co_nlocals"_py, count),
                       kw("co_varnames"_py, parameter_names), kw("co_qualname"_py, qualname), kw("co_flags"_py, flags));
}

const SharedParts& shared_parts(const FunctionSpec& spec)
{
    static std::unordered_map<const FunctionSpec*, SharedParts> cache;
    auto found = cache.find(&spec);
    if (found != cache.end()) {
        return found->second;
    }
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.parameters.size())));
    for (std::size_t index = 0; index < spec.parameters.size(); ++index) {
        PyObject* name = PyUnicode_InternFromString(spec.parameters[index]);
        if (name == nullptr) {
            throw_pending_error();
        }
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(index), name);
    }
    Ref code = build_code(spec, names.get());
    // Kept for the life of the process, like the static FunctionSpec they describe.
    return cache.emplace(&spec, SharedParts{names.release(), code.release()}).first->second;
}

// --- argument binding, worded and ordered as the interpreter's own ---------

[[noreturn]] void raise_type_error(Ref message) { raise(PyExc_TypeError, message.get()); }

Ref suggestion_for(PyObject* parameter_names, PyObject* keyword)
{
    // The interpreter's own suggestion algorithm; no suggestion if it fails.
    PyObject* module = PyImport_ImportModule("_suggestions");
    if (module == nullptr) {
        PyErr_Clear();
        return {};
    }
    Ref suggestions = Ref::steal(module);
    Ref candidates = Ref::steal_optional(PySequence_List(parameter_names));
    if (!candidates) {
        PyErr_Clear();
        return {};
    }
    PyObject* found = PyObject_CallMethod(suggestions.get(), "_generate_suggestions", "OO", candidates.get(), keyword);
    if (found == nullptr) {
        PyErr_Clear();
        return {};
    }
    Ref result = Ref::steal(found);
    if (result.get() == Py_None) {
        return {};
    }
    return result;
}

[[noreturn]] void raise_unexpected_keyword(FunctionObject* function, PyObject* keyword)
{
    Ref suggestion = suggestion_for(function->parameter_names, keyword);
    if (suggestion) {
        raise_type_error(
            Ref::steal(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                                            function->qualname, keyword, suggestion.get())));
    }
    raise_type_error(
        Ref::steal(PyUnicode_FromFormat("%U() got an unexpected keyword argument '%S'", function->qualname, keyword)));
}

[[noreturn]] void raise_too_many_positional(FunctionObject* function, Py_ssize_t given, Py_ssize_t parameter_count,
                                            Py_ssize_t default_count)
{
    Ref signature;
    bool plural;
    if (default_count > 0) {
        plural = true;
        signature = Ref::steal(
            PyUnicode_FromFormat("from %zd to %zd", parameter_count - default_count, parameter_count));
    } else {
        plural = parameter_count != 1;
        signature = Ref::steal(PyUnicode_FromFormat("%zd", parameter_count));
    }
    raise_type_error(
        Ref::steal(PyUnicode_FromFormat("%U() takes %U positional argument%s but %zd %s given", function->qualname,
                                        signature.get(), plural ? "s" : "", given, given == 1 ? "was" : "were")));
}

[[noreturn]] void raise_missing(FunctionObject* function, Ref names)
{
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref listed;
    if (count == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (count == 2) {
        listed = Ref::steal(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0), PyList_GET_ITEM(names.get(), 1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat("%U, %U, and %U", PyList_GET_ITEM(names.get(), count - 3),
                                                   PyList_GET_ITEM(names.get(), count - 2),
                                                   PyList_GET_ITEM(names.get(), count - 1)));
        check_status(PyList_SetSlice(names.get(), count - 3, count, nullptr));
        if (PyList_GET_SIZE(names.get()) == 0) {
            listed = std::move(tail);
        } else {
            Ref separator = text(", ");
            Ref head = Ref::steal(PyUnicode_Join(separator.get(), names.get()));
            listed = Ref::steal(PyUnicode_FromFormat("%U, %U", head.get(), tail.get()));
        }
    }
    raise_type_error(Ref::steal(PyUnicode_FromFormat("%U() missing %zd required positional argument%s: %U",
                                                     function->qualname, count, count == 1 ? "" : "s", listed.get())));
}

Py_ssize_t parameter_index(FunctionObject* function, PyObject* keyword)
{
    PyObject* names = function->parameter_names;
    Py_ssize_t count = PyTuple_GET_SIZE(names);
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (PyTuple_GET_ITEM(names, index) == keyword) {
            return index;
        }
    }
    for (Py_ssize_t index = 0; index < count; ++index) {
        int equal = check_status(PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(names, index), Py_EQ));
        if (equal) {
            return index;
        }
    }
    return -1;
}

Ref call_function(FunctionObject* function, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t parameter_count = PyTuple_GET_SIZE(function->parameter_names);
    Ref defaults = Ref::borrow(function->defaults);
    const Py_ssize_t default_count = PyTuple_Check(defaults.get()) ? PyTuple_GET_SIZE(defaults.get()) : 0;

    std::array<PyObject*, max_parameters> slots{};
    const Py_ssize_t positional = given < parameter_count ? given : parameter_count;
    for (Py_ssize_t index = 0; index < positional; ++index) {
        slots[index] = args[index];
    }

    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            raise_type_error(Ref::steal(PyUnicode_FromFormat("%U() keywords must be strings", function->qualname)));
        }
        Py_ssize_t index = parameter_index(function, keyword);
        if (index < 0) {
            raise_unexpected_keyword(function, keyword);
        }
        if (slots[index] != nullptr) {
            raise_type_error(Ref::steal(
                PyUnicode_FromFormat("%U() got multiple values for argument '%S'", function->qualname, keyword)));
        }
        slots[index] = args[given + k];
    }

    if (given > parameter_count) {
        raise_too_many_positional(function, given, parameter_count, default_count);
    }

    const Py_ssize_t required = parameter_count - default_count;
    Ref missing;
    for (Py_ssize_t index = given; index < required; ++index) {
        if (slots[index] == nullptr) {
            if (!missing) {
                missing = Ref::steal(PyList_New(0));
            }
            Ref name = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(function->parameter_names, index)));
            check_status(PyList_Append(missing.get(), name.get()));
        }
    }
    if (missing) {
        raise_missing(function, std::move(missing));
    }
    for (Py_ssize_t index = required; index < parameter_count; ++index) {
        if (slots[index] == nullptr) {
            slots[index] = PyTuple_GET_ITEM(defaults.get(), index - required);
        }
    }
    return function->spec->body(Arguments(slots.data(), static_cast<std::size_t>(parameter_count)));
}

// --- stack depth ------------------------------------------------------------

// Room left below the deepest entry for the library code a body calls there
// (pandas, NumPy, scikit-learn), capped at a quarter of small stacks.
constexpr std::uintptr_t stack_headroom = 256 * 1024;

// The lowest stack address at which a body may still start on this thread;
// 0 where the thread's stack bounds are unknown.
std::uintptr_t stack_floor_of_this_thread() noexcept
{
    thread_local std::uintptr_t floor = [] {
        std::uintptr_t found = 0;
#if defined(__GLIBC__)
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* low = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low != nullptr) {
                std::uintptr_t headroom = size / 4 < stack_headroom ? size / 4 : stack_headroom;
                found = reinterpret_cast<std::uintptr_t>(low) + headroom;
            }
            pthread_attr_destroy(&attributes);
        }
#endif
        return found;
    }();
    return floor;
}

// The interpreter of 3.13 counts C-level recursion against a fixed limit
// whatever the thread's stack size, so a small stack can run out first:
// refuse to go deeper once the stack nears its end.
bool stack_nearly_exhausted() noexcept
{
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here < stack_floor_of_this_thread();
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    // A body can re-enter itself through Python code (a logger, a rebound
    // global); count each entry against the interpreter's C recursion limit,
    // as its own C functions do, so that deep re-entry raises RecursionError
    // instead of running off the end of the thread's stack.
    if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
        return nullptr;
    }
    PyObject* result = guarded([&] {
        if (stack_nearly_exhausted()) {
            raise(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        }
        return call_function(as_function(callable), args, nargsf, kwnames);
    });
    Py_LeaveRecursiveCall();
    return result;
}

// --- the type -----------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    FunctionObject* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->doc);
    Py_VISIT(function->annotations);
    Py_VISIT(function->defaults);
    Py_VISIT(function->code);
    Py_VISIT(function->parameter_names);
    Py_VISIT(function->dict);
    return 0;
}

// Only the fields that can hold arbitrary objects, and so close a cycle, are
// cleared. A finalizer may resurrect a function the collector has already
// cleared, so the names, the code and the parameter names stay valid until
// dealloc; a cleared function has no defaults and empty annotations, as a
// cleared Python function does.
int function_clear(PyObject* self)
{
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->annotations);
    Py_SETREF(function->defaults, Py_NewRef(Py_None));
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* function = as_function(self);
    if (function->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->code);
    Py_CLEAR(function->parameter_names);
    Py_CLEAR(function->dict);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Like a Python function: the function itself on the class, a bound method
// on an instance.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*)
{
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Empty again after the collector cleared it, as for a Python function.
PyObject* get_annotations(PyObject* self, void*)
{
    FunctionObject* function = as_function(self);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
    }
    return Py_XNewRef(function->annotations);
}

// As for a Python function: pickled as a reference to module and qualified
// name (pickle treats a string from __reduce__ as the object's global name
// in the module named by __module__), so copy and deepcopy return the
// function itself. A function that cannot be found there does not pickle.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__name__", Py_T_OBJECT_EX, offsetof(FunctionObject, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(FunctionObject, qualname), Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), Py_READONLY, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), Py_READONLY, nullptr},
    {"__defaults__", Py_T_OBJECT_EX, offsetof(FunctionObject, defaults), Py_READONLY, nullptr},
    {"__code__", Py_T_OBJECT_EX, offsetof(FunctionObject, code), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    "vantrosk.quelmar.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

void ready_function_type()
{
    if (function_type == nullptr) {
        function_type = reinterpret_cast<PyTypeObject*>(Ref::steal(PyType_FromSpec(&function_type_spec)).release());
    }
}

Ref make_function(const FunctionSpec& spec, PyObject* defaults, PyObject* module_name)
{
    if (spec.parameters.size() > max_parameters) {
        raise(PyExc_SystemError, "vantrosk.quelmar: too many parameters");
    }
    const SharedParts& shared = shared_parts(spec);
    Ref annotations = Ref::steal(PyDict_New());
    for (const Annotation& annotation : spec.annotations) {
        Ref value = text(annotation.text);
        check_status(PyDict_SetItemString(annotations.get(), annotation.name, value.get()));
    }
    Ref name = text(spec.name);
    Ref qualname = text(spec.qualname);
    Ref doc = spec.doc != nullptr ? text(spec.doc) : none();

    Ref object = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, function_type)));
    FunctionObject* function = as_function(object.get());
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    function->name = name.release();
    function->qualname = qualname.release();
    function->module = Py_NewRef(module_name);
    function->doc = doc.release();
    function->annotations = annotations.release();
    function->defaults = Py_NewRef(defaults != nullptr ? defaults : Py_None);
    function->code = Py_NewRef(shared.code);
    function->parameter_names = Py_NewRef(shared.parameter_names);
    function->dict = nullptr;
    function->weakrefs = nullptr;
    PyObject_GC_Track(object.get());
    return object;
}

}  // namespace vantrosk::support
