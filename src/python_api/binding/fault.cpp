// Internal faults: their report on standard error and their exception.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <new>
#include <string>

#include "python_api/binding/error.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/once.hpp"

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

}  // namespace

Fault::Fault(const std::string& text) : std::runtime_error(text) {
    if (backtrace_wanted()) {
        frames_.resize(64);
        int depth = ::backtrace(frames_.data(), static_cast<int>(frames_.size()));
        frames_.resize(depth > 0 ? static_cast<std::size_t>(depth) : 0);
    }
}

namespace detail {

void convert_current_exception() noexcept {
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
        Py_FatalError("velkacq: a fault occurred while an internal fault was being converted");
    }
}

}  // namespace detail

}  // namespace velkacq::binding
