// The entry guard: every call from the interpreter runs its body through one
// of these, so that no C++ exception reaches the interpreter. None is
// noexcept: a thread that the interpreter ends passes through
// (thread_end.hpp).
#pragma once

#include <utility>

#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"
#include "python_api/binding/thread_end.hpp"

namespace velkacq::binding {

namespace detail {
// Raises MemoryError for a std::bad_alloc in flight; reports any other C++
// exception on standard error and raises the internal-fault exception. A
// foreign exception goes on (thread_end.hpp), as does the end that making
// the fault's type may bring the thread. Only called inside a catch block,
// with the interpreter lock held.
void convert_current_exception();

// Whether the calling thread has what a C++ throw needs (below); false with
// MemoryError set. Called first by every guard, before the body allocates.
bool thread_ready() noexcept;
}  // namespace detail

// For entries that return an object: a new reference, or null with an
// exception set.
template <class Body>
PyObject* guard_object(Body&& body) {
    if (!detail::thread_ready()) return nullptr;
    try {
        Result<Ref> result = std::forward<Body>(body)();
        if (result) {
            if (!*result) throw Fault("an entry produced no object and no error");
            return result->release();
        }
        std::move(result.error()).raise();
    } catch (...) {
        detail::convert_current_exception();
    }
    return nullptr;
}

// For the iterator-next slot: a new reference, or null with an exception set,
// or null with none when the body ends the iteration with an empty Ref.
template <class Body>
PyObject* guard_next(Body&& body) {
    if (!detail::thread_ready()) return nullptr;
    try {
        Result<Ref> result = std::forward<Body>(body)();
        if (result) return result->release();
        std::move(result.error()).raise();
    } catch (...) {
        detail::convert_current_exception();
    }
    return nullptr;
}

// For the length slot: the length, or -1 with an exception set.
template <class Body>
Py_ssize_t guard_length(Body&& body) {
    if (!detail::thread_ready()) return -1;
    try {
        Result<Py_ssize_t> result = std::forward<Body>(body)();
        if (result) return *result;
        std::move(result.error()).raise();
    } catch (...) {
        detail::convert_current_exception();
    }
    return -1;
}

// For entries that report success as 0 (the exec step): 0, or -1 with an
// exception set.
template <class Body>
int guard_status(Body&& body) {
    if (!detail::thread_ready()) return -1;
    try {
        Result<void> result = std::forward<Body>(body)();
        if (result) return 0;
        std::move(result.error()).raise();
    } catch (...) {
        detail::convert_current_exception();
    }
    return -1;
}

}  // namespace velkacq::binding
