// The end that the interpreter may give a thread while it finalizes.
#pragma once

#include <exception>

#include "python_api/binding/python.hpp"

namespace velkacq::binding {

// Once the interpreter has begun to finalize, Python 3.11 to 3.13 end a thread
// that asks for the lock with pthread_exit, whose forced unwind runs through
// every frame above the call into the interpreter. It ends the process where
// it meets a noexcept frame, and the C++ runtime ends it too when a
// catch (...) does not throw it on. So no frame between a call into the
// interpreter and the entry guard is noexcept, and every catch-all there
// first lets a foreign exception through.

// Inside a catch block: whether what is in flight is no C++ exception (the
// forced unwind above, or another language's), which the runtime cannot
// hold in an exception_ptr.
inline bool foreign_exception_in_flight() { return !std::current_exception(); }

// Whether the calling thread may touch an object: not a thread being ended as
// above, which no longer holds the lock. What it still owns stays owned, as
// the process is about to end. Every reference dropped asks, so the cheap
// test comes first: only a finalizing interpreter ends threads so.
inline bool may_touch_objects() {
#if PY_VERSION_HEX >= 0x030D0000
    if (!Py_IsFinalizing()) return true;
#else
    if (!_Py_IsFinalizing()) return true;
#endif
    return PyGILState_Check() != 0;
}

}  // namespace velkacq::binding
