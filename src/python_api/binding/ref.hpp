// An owned strong reference to a Python object.
#pragma once

#include <utility>

#include "python_api/binding/python.hpp"
#include "python_api/binding/thread_end.hpp"

namespace velkacq::binding {

class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            drop();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~Ref() { drop(); }

    // Takes over a new reference (which may be null).
    static Ref steal(PyObject* object) { return Ref(object); }
    // Adds a reference of our own to a borrowed one.
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(object_, nullptr); }
    Ref copy() const { return borrow(object_); }

private:
    explicit Ref(PyObject* object) : object_(object) {}
    void drop() {
        if (object_ != nullptr && may_touch_objects()) Py_DECREF(object_);
    }
    PyObject* object_ = nullptr;
};

}  // namespace velkacq::binding
