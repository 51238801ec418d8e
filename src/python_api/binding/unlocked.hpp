// Releasing the interpreter lock for a scope.
#pragma once

#include "python_api/binding/python.hpp"

namespace velkacq::binding {

// Detaches the calling thread from the interpreter (releasing the lock) for
// its lifetime and attaches it again on every way out of the scope. Nothing
// inside may touch a Python object.
class LockReleased {
public:
    LockReleased() : saved_(PyEval_SaveThread()) {}
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;
    ~LockReleased() { PyEval_RestoreThread(saved_); }

private:
    PyThreadState* saved_;
};

}  // namespace velkacq::binding
