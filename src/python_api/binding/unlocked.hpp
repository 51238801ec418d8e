// Releasing the interpreter lock around a piece of work.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "python_api/binding/python.hpp"
#include "python_api/binding/thread_end.hpp"

namespace velkacq::binding {

// Runs `work` with the calling thread detached from the interpreter (the lock
// released) and attaches it again before returning what `work` returned or
// throwing what it threw. `work` must not touch a Python object. Taking the
// lock back may end the thread instead; that happens here, outside any
// unwinding of `work`'s own exception (thread_end.hpp).
template <class Work>
std::invoke_result_t<Work> with_lock_released(Work&& work) {
    using Value = std::invoke_result_t<Work>;
    static_assert(!std::is_void_v<Value> && !std::is_reference_v<Value>);
    std::optional<Value> value;
    std::exception_ptr thrown;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        value.emplace(std::forward<Work>(work)());
    } catch (...) {
        thrown = std::current_exception();
        if (!thrown) throw;  // foreign (thread_end.hpp)
    }
    PyEval_RestoreThread(saved);
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*value);
}

}  // namespace velkacq::binding
