// Internal faults: their report on standard error and their exception.
#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "python_api/binding/error.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/once.hpp"
#include "thread_ready.hpp"

namespace velkacq::binding {

namespace {

constexpr const char* kFaultTypeName = "velkacq.InternalFault";
constexpr const char* kFaultTypeDoc =
    "An internal fault of velkacq: a broken invariant trapped at the boundary to Python. "
    "The interpreter keeps running, but the call did not complete; please report it.";
constexpr const char* kFaultWithoutText = "internal fault without a description";
constexpr const char* kBacktraceSetting = "VELKACQ_BACKTRACE";

bool backtrace_wanted() {
    const char* setting = std::getenv(kBacktraceSetting);
    return setting != nullptr && *setting != '\0' && std::strcmp(setting, "0") != 0;
}

void report(const char* text, const std::vector<void*>& frames) {
    std::fprintf(stderr, "velkacq: internal fault: %s\n", text);
    if (backtrace_wanted()) {
        std::vector<void*> here;
        const std::vector<void*>* shown = &frames;
        if (frames.empty()) {
            here.resize(64);
            int depth = ::backtrace(here.data(), static_cast<int>(here.size()));
            here.resize(depth > 0 ? static_cast<std::size_t>(depth) : 0);
            shown = &here;
        }
        std::fputs("velkacq: backtrace:\n", stderr);
        std::fflush(stderr);
        ::backtrace_symbols_fd(shown->data(), static_cast<int>(shown->size()), fileno(stderr));
    } else {
        std::fprintf(stderr, "velkacq: set %s=1 for a backtrace\n", kBacktraceSetting);
    }
    std::fflush(stderr);
}

PyObject* fault_type() {
    static OnceCell<PyObject*> cell;
    Result<PyObject*> type = cell.get_or_make([]() -> Result<PyObject*> {
        PyObject* made = PyErr_NewExceptionWithDoc(kFaultTypeName, kFaultTypeDoc, PyExc_BaseException, nullptr);
        if (made == nullptr) return fail_pending();
        return made;
    });
    if (!type) Py_FatalError("velkacq: could not make the internal-fault exception type");
    return *type;
}

void raise_fault(const char* text) {
    // The fault replaces whatever the body had left pending.
    PyErr_Clear();
    PyObject* type = fault_type();
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
    if (!message) Py_FatalError("velkacq: could not raise the internal-fault exception");
    PyErr_SetObject(type, message.get());
}

void report_and_raise(const char* text, const std::vector<void*>& frames) {
    if (*text == '\0') text = kFaultWithoutText;
    report(text, frames);
    raise_fault(text);
}

// Marks the threads made ready. Reading a thread's value of a key allocates
// nothing, unlike a first touch of thread-local storage.
struct ReadyKey {
    pthread_key_t key{};
    bool made = false;
};

const ReadyKey& ready_key() {
    static const ReadyKey ready = [] {
        ReadyKey k;
        k.made = pthread_key_create(&k.key, nullptr) == 0;
        return k;
    }();
    return ready;
}

}  // namespace

Fault::Fault(const std::string& text) : std::runtime_error(text) {
    if (backtrace_wanted()) {
        frames_.resize(64);
        int depth = ::backtrace(frames_.data(), static_cast<int>(frames_.size()));
        frames_.resize(depth > 0 ? static_cast<std::size_t>(depth) : 0);
    }
}

namespace detail {

// Each thread is readied for its first C++ throw (thread_ready.hpp) once,
// before the body of its first entry allocates.
bool thread_ready() noexcept {
    const ReadyKey& ready = ready_key();
    if (ready.made && pthread_getspecific(ready.key) != nullptr) return true;
    if (!make_ready_to_throw()) {
        PyErr_NoMemory();
        return false;
    }
    // Without a mark (a key that needs memory of its own), the next call
    // does this again.
    if (ready.made) (void)pthread_setspecific(ready.key, &ready);
    return true;
}

void convert_current_exception() {
    if (foreign_exception_in_flight()) throw;
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            // Not a broken invariant: what a call was asked for did not fit
            // in memory, which the interpreter reports as MemoryError.
            PyErr_Clear();
            PyErr_NoMemory();
        } catch (const Fault& fault) {
            report_and_raise(fault.what(), fault.frames());
        } catch (const std::exception& exception) {
            report_and_raise(exception.what(), {});
        } catch (...) {
            report_and_raise(kFaultWithoutText, {});
        }
    } catch (...) {
        if (foreign_exception_in_flight()) throw;
        Py_FatalError("velkacq: a fault occurred while an internal fault was being converted");
    }
}

}  // namespace detail

}  // namespace velkacq::binding
