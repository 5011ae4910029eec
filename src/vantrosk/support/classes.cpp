#include "support/classes.hpp"

#include "support/call.hpp"
#include "support/globals.hpp"

namespace vantrosk::support {

Ref make_class(const char* name, PyObject* bases, const char* doc, std::initializer_list<ClassMember> members)
{
    static Name resolve_bases{"resolve_bases"};
    static Name prepare_class{"prepare_class"};
    static Name module_key{"__module__"};
    static Name qualname_key{"__qualname__"};
    static Name doc_key{"__doc__"};
    static Name orig_bases_key{"__orig_bases__"};
    static Name module_name{"__name__"};

    Ref types = Ref::steal(PyImport_ImportModule("types"));
    Ref class_name = text(name);
    Ref resolved = call_method(types, resolve_bases, bases);
    Ref prepared = call_method(types, prepare_class, class_name, resolved);
    Ref metaclass = Ref::steal(PySequence_GetItem(prepared.get(), 0));
    Ref namespace_ = Ref::steal(PySequence_GetItem(prepared.get(), 1));
    Ref keywords = Ref::steal(PySequence_GetItem(prepared.get(), 2));

    set_item(namespace_.get(), module_key.get(), global(module_name).get());
    set_item(namespace_.get(), qualname_key.get(), class_name.get());
    if (doc != nullptr) {
        set_item(namespace_.get(), doc_key.get(), text(doc).get());
    }
    for (const ClassMember& member : members) {
        set_item(namespace_.get(), text(member.name).get(), member.value);
    }
    // As the class statement does when __mro_entries__ replaced a base.
    if (resolved.get() != bases) {
        set_item(namespace_.get(), orig_bases_key.get(), bases);
    }
    Ref arguments = tuple_of(class_name, resolved, namespace_);
    return Ref::steal(PyObject_Call(metaclass.get(), arguments.get(), keywords.get()));
}

}  // namespace vantrosk::support
