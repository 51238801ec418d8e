// Class types and exception types made once per process, and instances that
// carry C++ state beside a borrow flag.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "python_api/binding/borrow.hpp"
#include "python_api/binding/error.hpp"
#include "python_api/binding/once.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::binding {

// The class type of `spec`, made on first call. For module initialisation,
// where a failure fails the import.
Result<PyTypeObject*> type_once(OnceCell<PyTypeObject*>& cell, PyType_Spec& spec);

// The same for entries, where a failure is a fault: the pending error is
// reported as unraisable.
PyTypeObject* required_type_once(OnceCell<PyTypeObject*>& cell, PyType_Spec& spec, const char* class_name);

// An exception class derived from Exception, with no docstring and no
// dictionary, made on first call. A failure is a fault.
PyObject* exception_type_once(OnceCell<PyObject*>& cell, const char* qualified_name);

// Layout of an instance: the object header, the state, the borrow flag.
template <class State>
struct Instance {
    PyObject header;
    alignas(State) unsigned char storage[sizeof(State)];
    BorrowFlag borrow;

    State& state() { return *std::launder(reinterpret_cast<State*>(storage)); }

    static Instance* of(PyObject* object) { return reinterpret_cast<Instance*>(object); }

    // A new instance of `type` that takes over `state`.
    static Result<Ref> make(PyTypeObject* type, State state) {
        PyObject* object = type->tp_alloc(type, 0);
        if (object == nullptr) return fail_pending();
        auto* instance = of(object);
        ::new (static_cast<void*>(instance->storage)) State(std::move(state));
        ::new (static_cast<void*>(&instance->borrow)) BorrowFlag();
        return Ref::steal(object);
    }

    // The type's deallocation slot.
    static void dealloc(PyObject* object) {
        PyTypeObject* type = Py_TYPE(object);
        auto* instance = of(object);
        instance->state().~State();
        instance->borrow.~BorrowFlag();
        type->tp_free(object);
        Py_DECREF(type);
    }
};

}  // namespace velkacq::binding
