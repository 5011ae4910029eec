// Calls, attribute and item access, operators and truth tests, each the
// C API counterpart of one Python expression, throwing PythonError on failure.
#pragma once

#include "support/error.hpp"
#include "support/names.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace vantrosk::support {

// A keyword argument: kw(name, value) in a call stands for name=value.
struct Keyword {
    const Name& name;
    PyObject* value;
};
inline Keyword kw(const Name& name, PyObject* value) { return {name, value}; }
inline Keyword kw(const Name& name, const Ref& value) { return {name, value.get()}; }
inline Keyword kw(const Name& name, const Name& value) { return {name, value.get()}; }

namespace detail {

inline PyObject* positional(PyObject* value) { return value; }
inline PyObject* positional(const Ref& value) { return value.get(); }
inline PyObject* positional(const Name& value) { return value.get(); }

template <class T>
constexpr bool is_keyword = std::is_same_v<std::remove_cvref_t<T>, Keyword>;

template <class... Args>
constexpr bool keywords_last()
{
    bool seen_keyword = false;
    bool ordered = true;
    ((is_keyword<Args> ? (void)(seen_keyword = true) : (void)(ordered = ordered && !seen_keyword)), ...);
    return ordered;
}

// Fills slots [1 + i] with the arguments: positional values first, then the
// keyword values, with their names collected in the kwnames tuple.
template <class... Args>
struct ArgumentStack {
    static constexpr std::size_t count = sizeof...(Args);
    static constexpr std::size_t keyword_count = (std::size_t{0} + ... + (is_keyword<Args> ? 1 : 0));
    static_assert(keywords_last<Args...>(), "keyword arguments must follow positional ones");

    std::array<PyObject*, count + 2> slots{};
    Ref kwnames;

    explicit ArgumentStack(PyObject* first, const Args&... args)
    {
        slots[1] = first;
        std::size_t index = 2;
        ((slots[index++] = value_of(args)), ...);
        if constexpr (keyword_count > 0) {
            kwnames = Ref::steal(PyTuple_New(keyword_count));
            std::size_t name_index = 0;
            (add_name(args, name_index), ...);
        }
    }

    static PyObject* value_of(const Keyword& keyword) { return keyword.value; }
    template <class T>
    static PyObject* value_of(const T& value)
    {
        return positional(value);
    }
    void add_name(const Keyword& keyword, std::size_t& name_index)
    {
        PyTuple_SET_ITEM(kwnames.get(), name_index++, Py_NewRef(keyword.name.get()));
    }
    template <class T>
    void add_name(const T&, std::size_t&)
    {
    }
};

}  // namespace detail

// callable(args...): positional arguments as PyObject*, Ref or Name, then
// keyword arguments made with kw().
template <class... Args>
Ref call(PyObject* callable, const Args&... args)
{
    detail::ArgumentStack<Args...> stack(nullptr, args...);
    constexpr std::size_t positional = sizeof...(Args) - detail::ArgumentStack<Args...>::keyword_count;
    return Ref::steal(PyObject_Vectorcall(callable, stack.slots.data() + 2, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          stack.kwnames.get()));
}
template <class... Args>
Ref call(const Ref& callable, const Args&... args)
{
    return call(callable.get(), args...);
}

// obj.name(args...), with the ordinary attribute lookup of a method call.
template <class... Args>
Ref call_method(PyObject* object, const Name& name, const Args&... args)
{
    detail::ArgumentStack<Args...> stack(object, args...);
    constexpr std::size_t positional = 1 + sizeof...(Args) - detail::ArgumentStack<Args...>::keyword_count;
    return Ref::steal(PyObject_VectorcallMethod(name.get(), stack.slots.data() + 1,
                                                positional | PY_VECTORCALL_ARGUMENTS_OFFSET, stack.kwnames.get()));
}
template <class... Args>
Ref call_method(const Ref& object, const Name& name, const Args&... args)
{
    return call_method(object.get(), name, args...);
}

// obj.name
inline Ref attr(PyObject* object, const Name& name) { return Ref::steal(PyObject_GetAttr(object, name.get())); }
inline Ref attr(const Ref& object, const Name& name) { return attr(object.get(), name); }
// obj.name = value
inline void set_attr(PyObject* object, const Name& name, PyObject* value)
{
    check_status(PyObject_SetAttr(object, name.get(), value));
}
inline void set_attr(PyObject* object, const Name& name, const Ref& value) { set_attr(object, name, value.get()); }

// obj[key]
inline Ref item(PyObject* object, PyObject* key) { return Ref::steal(PyObject_GetItem(object, key)); }
inline Ref item(const Ref& object, PyObject* key) { return item(object.get(), key); }
inline Ref item(const Ref& object, const Name& key) { return item(object.get(), key.get()); }
inline Ref item(const Ref& object, const Ref& key) { return item(object.get(), key.get()); }
inline Ref item(PyObject* object, const Name& key) { return item(object, key.get()); }
// obj[key] = value
// (each of them a PyObject*, Ref or Name)
template <class Object, class Key, class Value>
void set_item(const Object& object, const Key& key, const Value& value)
{
    check_status(PyObject_SetItem(detail::positional(object), detail::positional(key), detail::positional(value)));
}

// Rich comparison: returns an object (a pandas Series stays a Series).
inline Ref compare(PyObject* left, PyObject* right, int op)
{
    return Ref::steal(PyObject_RichCompare(left, right, op));
}
inline Ref compare(const Ref& left, const Ref& right, int op) { return compare(left.get(), right.get(), op); }

inline Ref add(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }
inline Ref subtract(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Subtract(a, b)); }
inline Ref multiply(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Multiply(a, b)); }
inline Ref true_divide(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_TrueDivide(a, b)); }
inline Ref bit_or(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Or(a, b)); }
inline Ref bit_and(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_And(a, b)); }
inline Ref add(const Ref& a, const Ref& b) { return add(a.get(), b.get()); }
inline Ref subtract(const Ref& a, const Ref& b) { return subtract(a.get(), b.get()); }
inline Ref multiply(const Ref& a, const Ref& b) { return multiply(a.get(), b.get()); }
inline Ref true_divide(const Ref& a, const Ref& b) { return true_divide(a.get(), b.get()); }
inline Ref bit_or(const Ref& a, const Ref& b) { return bit_or(a.get(), b.get()); }
inline Ref bit_and(const Ref& a, const Ref& b) { return bit_and(a.get(), b.get()); }

// `if obj:` — the truth test is its own step, never implied by a comparison.
inline bool truth(PyObject* object) { return check_status(PyObject_IsTrue(object)) != 0; }
inline bool truth(const Ref& object) { return truth(object.get()); }

// len(obj)
inline Py_ssize_t length(PyObject* object)
{
    Py_ssize_t size = PyObject_Length(object);
    if (size < 0) {
        throw_pending_error();
    }
    return size;
}
inline Py_ssize_t length(const Ref& object) { return length(object.get()); }

// Literals as new Python objects.
inline Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
inline Ref floating(double value) { return Ref::steal(PyFloat_FromDouble(value)); }
inline Ref text(const char* value) { return Ref::steal(PyUnicode_FromString(value)); }

// A tuple or list of the given objects (new references taken to each).
template <class... Items>
Ref tuple_of(const Items&... items)
{
    Ref result = Ref::steal(PyTuple_New(sizeof...(Items)));
    [[maybe_unused]] Py_ssize_t index = 0;
    ((PyTuple_SET_ITEM(result.get(), index++, Py_NewRef(detail::positional(items)))), ...);
    return result;
}
template <class... Items>
Ref list_of(const Items&... items)
{
    Ref result = Ref::steal(PyList_New(sizeof...(Items)));
    [[maybe_unused]] Py_ssize_t index = 0;
    ((PyList_SET_ITEM(result.get(), index++, Py_NewRef(detail::positional(items)))), ...);
    return result;
}

// A list of a run-time number of objects, taking over the references.
inline Ref list_from(std::vector<Ref>&& items)
{
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), items[i].release());
    }
    return result;
}

// {}: a new, empty dict.
inline Ref dict() { return Ref::steal(PyDict_New()); }

// slice(start, stop), the key of x[start:stop]; an omitted bound is nullptr,
// as in x[1:] or x[:-1].
template <class Start, class Stop>
Ref slice(const Start& start, const Stop& stop)
{
    return Ref::steal(PySlice_New(detail::positional(start), detail::positional(stop), nullptr));
}

}  // namespace vantrosk::support
