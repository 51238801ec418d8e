// Parsing of call arguments into parameters that are all required and all
// positional-or-keyword, with the interpreter's wording for bad calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "forward_error.hpp"
#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::binding {

namespace detail {

class ArgumentUnpacker {
public:
    ArgumentUnpacker(const char* function, std::span<const char* const> names, std::span<PyObject*> slots)
        : function_(function), names_(names), slots_(slots) {}

    Result<void> positional(PyObject* const* args, Py_ssize_t count);
    // Keywords are checked once all have been placed, after the missing
    // arguments, as the interpreter does.
    void keyword(PyObject* name, PyObject* value);
    Result<void> finish();

private:
    const char* function_;
    std::span<const char* const> names_;
    std::span<PyObject*> slots_;
    Py_ssize_t positional_count_ = 0;
    // The first keyword that names no free parameter; held, as a dict of
    // keywords may let go of it.
    Ref bad_keyword_;
    bool non_string_keyword_ = false;
};

}  // namespace detail

// Arguments taken from a tuple and a dict. The values are held: the dict
// may be shared, and another thread (or code that a conversion runs) may
// take an entry out and free its value while it is still being converted.
template <std::size_t N>
struct HeldArguments {
    std::array<PyObject*, N> values{};
    std::array<Ref, N> held{};

    PyObject* operator[](std::size_t i) const { return values[i]; }
};

// The parameter list of one function, method or constructor.
template <std::size_t N>
struct Parameters {
    const char* function;  // as shown in messages: "raw_event"
    std::array<const char*, N> names;

    // Fast-call-with-keywords form: borrowed references, in parameter order.
    // The caller keeps the arguments alive for the call and `kwnames` is a
    // tuple, which cannot change.
    Result<std::array<PyObject*, N>> parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        std::array<PyObject*, N> slots{};
        detail::ArgumentUnpacker unpacker(function, names, slots);
        if (auto ok = unpacker.positional(args, nargs); !ok) return forward_error(ok);
        if (kwnames != nullptr) {
            const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t i = 0; i < count; ++i)
                unpacker.keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
        }
        if (auto ok = unpacker.finish(); !ok) return forward_error(ok);
        return slots;
    }

    // Tuple-and-dict form (constructors).
    Result<HeldArguments<N>> parse_tuple(PyObject* args, PyObject* kwargs) const {
        HeldArguments<N> arguments;
        detail::ArgumentUnpacker unpacker(function, names, arguments.values);
        auto ok = unpacker.positional(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args));
        if (!ok) return forward_error(ok);
        if (kwargs != nullptr) {
            // The dict's items are borrowed: they are walked, and every value
            // is held, before any other thread can change the dict. Nothing
            // in the walk runs Python code.
#if PY_VERSION_HEX >= 0x030D0000
            Py_BEGIN_CRITICAL_SECTION(kwargs);
#endif
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &position, &key, &value)) unpacker.keyword(key, value);
            for (std::size_t i = 0; i < N; ++i) arguments.held[i] = Ref::borrow(arguments.values[i]);
#if PY_VERSION_HEX >= 0x030D0000
            Py_END_CRITICAL_SECTION();
#endif
        }
        if (auto done = unpacker.finish(); !done) return forward_error(done);
        return arguments;
    }
};

}  // namespace velkacq::binding
