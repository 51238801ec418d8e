// Parsing of call arguments into parameters that are all required and all
// positional-or-keyword, with the interpreter's wording for bad calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "forward_error.hpp"
#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"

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
    // The first keyword that names no free parameter.
    PyObject* bad_keyword_ = nullptr;
    bool non_string_keyword_ = false;
};

}  // namespace detail

// The parameter list of one function, method or constructor.
template <std::size_t N>
struct Parameters {
    const char* function;  // as shown in messages: "raw_event"
    std::array<const char*, N> names;

    // Fast-call-with-keywords form: borrowed references, in parameter order.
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
    Result<std::array<PyObject*, N>> parse_tuple(PyObject* args, PyObject* kwargs) const {
        std::array<PyObject*, N> slots{};
        detail::ArgumentUnpacker unpacker(function, names, slots);
        auto ok = unpacker.positional(PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args));
        if (!ok) return forward_error(ok);
        if (kwargs != nullptr) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(kwargs, &position, &key, &value)) unpacker.keyword(key, value);
        }
        if (auto done = unpacker.finish(); !done) return forward_error(done);
        return slots;
    }
};

}  // namespace velkacq::binding
