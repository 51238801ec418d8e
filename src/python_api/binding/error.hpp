// Python errors as values, and the internal fault.
#pragma once

#include <expected>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::binding {

// Gives the exception type to raise (a borrowed reference that lives for the
// process). Runs with the interpreter lock held; may throw Fault.
using ExceptionTypeMaker = PyObject* (*)();

// A Python error on its way to the interpreter: either an exception that the
// interpreter already made, or a message with the rule that picks its type.
// The second kind is built and dropped without the interpreter lock.
class Error {
public:
    // An exception of the type that `maker` gives, with `message` as its one
    // argument; the type derives from Exception.
    Error(ExceptionTypeMaker maker, std::string message) : maker_(maker), message_(std::move(message)) {}

    // Takes the interpreter's pending exception; a missing one is a fault.
    static Error fetch();
    // Wraps an exception object (not null).
    static Error from_exception(Ref exception) { return Error(std::move(exception)); }

    // Sets this error as the interpreter's pending exception.
    void raise() &&;

    // Whether the type is exactly the one `maker` gives (a deferred error
    // compares makers, so nothing is made).
    bool is_exactly(ExceptionTypeMaker maker) const;
    // False for KeyboardInterrupt, SystemExit and the like, which are not
    // failures of the work at hand.
    bool derives_from_exception() const;
    // The exception's message as text: the deferred message, or str() of
    // the exception (empty when that fails).
    std::string message_text() const;
    // The exception object; makes it for a deferred error.
    Ref to_exception() &&;
    // The exception's __cause__, when it is an exception object that has one.
    Ref cause() const;

private:
    explicit Error(Ref exception) : exception_(std::move(exception)) {}

    // A made exception when exception_ is set; otherwise maker_ and message_.
    ExceptionTypeMaker maker_ = nullptr;
    std::string message_;
    Ref exception_;
};

// Pieces of a message put together.
std::string concat(std::initializer_list<std::string_view> pieces);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ExceptionTypeMaker maker, std::string message) {
    return std::unexpected(Error(maker, std::move(message)));
}
inline std::unexpected<Error> fail_pending() { return std::unexpected(Error::fetch()); }

// A new reference from the C API, or its pending error.
inline Result<Ref> checked(PyObject* new_reference) {
    if (new_reference == nullptr) return fail_pending();
    return Ref::steal(new_reference);
}

// The interpreter's own exception types.
namespace exc {
PyObject* type_error();
PyObject* value_error();
PyObject* overflow_error();
PyObject* index_error();
PyObject* key_error();
PyObject* runtime_error();
PyObject* os_error();
PyObject* file_not_found_error();
}  // namespace exc

// A broken invariant. Entries turn it into the internal-fault exception.
class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& text);
    // Return addresses at the throw, when backtraces are asked for.
    const std::vector<void*>& frames() const { return frames_; }

private:
    std::vector<void*> frames_;
};

}  // namespace velkacq::binding
