/*
 * Carries out the three steps that Parameters::parse and parse_tuple drive in order: positional,
 * then keyword for each name, then finish. The slots start null, and positional fills the first
 * `count` of them. keyword puts a value into its named slot only while that slot is still empty,
 * and otherwise remembers the first name it could not place. finish then reports the first
 * problem, and a slot still null counts as a missing argument.
 */
#include "python_api/binding/args.hpp"

#include <string>

namespace velkacq::binding {

namespace detail {

namespace {

// Turns a keyword name into text for messages. If the UTF-8 conversion fails, the error is cleared
// and "?" is used, so the message can still be built.
std::string text_of(PyObject* name) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

Result<void> ArgumentUnpacker::positional(PyObject* const* args, Py_ssize_t count) {
    const auto max = static_cast<Py_ssize_t>(names_.size());
    // For example, with two names and three arguments the message is "f() takes exactly 2
    // positional arguments (3 given)".
    if (count > max) {
        return fail(exc::type_error,
                    concat({function_, "() takes exactly ", std::to_string(max), " positional argument",
                            max == 1 ? "" : "s", " (", std::to_string(count), " given)"}));
    }
    for (Py_ssize_t i = 0; i < count; ++i) slots_[static_cast<std::size_t>(i)] = args[i];
    positional_count_ = count;
    return {};
}

void ArgumentUnpacker::keyword(PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) {
        non_string_keyword_ = true;
        return;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, names_[i]) != 0) continue;
        // A slot that is already filled, by position or by an earlier keyword, falls through to
        // the bad-keyword record so that finish can report it.
        if (slots_[i] == nullptr) {
            slots_[i] = value;
            return;
        }
        break;
    }
    if (!bad_keyword_) bad_keyword_ = Ref::borrow(name);
}

Result<void> ArgumentUnpacker::finish() {
    // The checks run in the interpreter's order: non-string keys first, then missing arguments,
    // then keywords that could not be placed.
    if (non_string_keyword_) return fail(exc::type_error, "keywords must be strings");
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (slots_[i] == nullptr) {
            return fail(exc::type_error, concat({function_, "() missing required argument '", names_[i],
                                                 "' (pos ", std::to_string(i + 1), ")"}));
        }
    }
    if (bad_keyword_) {
        const std::string name = text_of(bad_keyword_.get());
        for (std::size_t i = 0; i < names_.size(); ++i) {
            // A name that matches a parameter could only have failed because its slot was already
            // filled. For example, the second name gives "(2)" in the message.
            if (name == names_[i]) {
                return fail(exc::type_error, concat({"argument for ", function_, "() given by name ('", name,
                                                     "') and position (", std::to_string(i + 1), ")"}));
            }
        }
        return fail(exc::type_error,
                    concat({"'", name, "' is an invalid keyword argument for ", function_, "()"}));
    }
    return {};
}

}  // namespace detail

}  // namespace velkacq::binding
