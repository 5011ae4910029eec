/*
 * Creates a class at run time through the helpers of Python's types module, then calls the
 * metaclass they pick; a failure at any step throws and the Refs release what was built.
 */
#include "support/classes.hpp"

#include "support/call.hpp"
#include "support/globals.hpp"

namespace vantrosk::support {

Ref make_class(const char* name, PyObject* bases, const char* doc, std::initializer_list<ClassMember> members)
{
    Ref types = Ref::steal(PyImport_ImportModule("types"));
    Ref class_name = text(name);
    // resolve_bases returns the same object when it replaces no base, which the identity test
    // below relies on.
    Ref resolved = call_method(types, "resolve_bases"_py, bases);
    Ref prepared = call_method(types, "prepare_class"_py, class_name, resolved);
    Ref metaclass = Ref::steal(PySequence_GetItem(prepared.get(), 0));
    Ref namespace_ = Ref::steal(PySequence_GetItem(prepared.get(), 1));
    Ref keywords = Ref::steal(PySequence_GetItem(prepared.get(), 2));

    // The namespace is whatever mapping __prepare__ returned, so entries go in by item assignment;
    // a member of the same name stored later replaces one of these.
    set_item(namespace_.get(), "__module__"_py.get(), global("__name__"_py).get());
    set_item(namespace_.get(), "__qualname__"_py.get(), class_name.get());
    if (doc != nullptr) {
        set_item(namespace_.get(), "__doc__"_py.get(), text(doc).get());
    }
    for (const ClassMember& member : members) {
        set_item(namespace_.get(), text(member.name).get(), member.value);
    }
    // As the class statement does when __mro_entries__ replaced a base.
    if (resolved.get() != bases) {
        set_item(namespace_.get(), "__orig_bases__"_py.get(), bases);
    }
    Ref arguments = tuple_of(class_name, resolved, namespace_);
    return Ref::steal(PyObject_Call(metaclass.get(), arguments.get(), keywords.get()));
}

}  // namespace vantrosk::support
