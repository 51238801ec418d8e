/*
 * Moves exceptions between the interpreter and Error values. take_pending_exception and
 * restore_exception put the 3.12+ single-object API and the older type, value and traceback triple
 * behind one interface; Error::fetch uses the first and raise the second. A deferred Error, a
 * maker plus a message, becomes a real exception only in to_exception. Until then the query
 * methods answer from the maker and the message alone.
 */
#include "python_api/binding/error.hpp"

namespace velkacq::binding {

namespace {

Ref take_pending_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // No pending exception gives an empty Ref, which fetch treats as a fault.
    if (type == nullptr) return {};
    PyErr_NormalizeException(&type, &value, &traceback);
    // Normalising makes value an instance of type, so only value is kept; the traceback is
    // attached to it first so that it is not lost when the triple's references are dropped.
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    // PyErr_Restore steals all three references: the type is increfed to balance this, and
    // PyException_GetTraceback already returns a new reference.
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// Text for the interpreter; bytes that are not UTF-8 cannot stop a message.
Ref text_object(const std::string& text) {
    // With "replace", invalid bytes become U+FFFD instead of failing the decode.
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace

std::string concat(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    // The total size is summed first so that the text is allocated once.
    for (auto piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (auto piece : pieces) text.append(piece);
    return text;
}

Error Error::fetch() {
    Ref exception = take_pending_exception();
    // A C API call that signalled failure but set nothing breaks the API's contract, so it is
    // reported as a Fault.
    if (!exception) throw Fault("a Python call failed without setting an exception");
    return Error(std::move(exception));
}

void Error::raise() && { restore_exception(std::move(*this).to_exception()); }

Ref Error::to_exception() && {
    if (exception_) return std::move(exception_);
    PyObject* type = maker_();
    Ref message = text_object(message_);
    // If the message or the exception cannot be made, the error that this raised (a MemoryError,
    // say) is returned in its place.
    if (!message) return std::move(fetch()).to_exception();
    Ref exception = Ref::steal(PyObject_CallOneArg(type, message.get()));
    if (!exception) return std::move(fetch()).to_exception();
    return exception;
}

bool Error::is_exactly(ExceptionTypeMaker maker) const {
    if (!exception_) return maker_ == maker;
    // A made exception is compared by its exact type with what the maker gives, which may create
    // the type on the first call.
    return reinterpret_cast<PyObject*>(Py_TYPE(exception_.get())) == maker();
}

bool Error::derives_from_exception() const {
    // Errors built here all take Exception types; asking the maker could
    // make a type before its first raise.
    if (!exception_) return true;
    return PyObject_TypeCheck(exception_.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)) != 0;
}

std::string Error::message_text() const {
    if (!exception_) return message_;
    Ref text = Ref::steal(PyObject_Str(exception_.get()));
    if (!text) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

Ref Error::cause() const {
    if (!exception_) return {};
    // PyException_GetCause returns a new reference, or null when no cause is set.
    return Ref::steal(PyException_GetCause(exception_.get()));
}

namespace exc {
PyObject* type_error() { return PyExc_TypeError; }
PyObject* value_error() { return PyExc_ValueError; }
PyObject* overflow_error() { return PyExc_OverflowError; }
PyObject* index_error() { return PyExc_IndexError; }
PyObject* key_error() { return PyExc_KeyError; }
PyObject* runtime_error() { return PyExc_RuntimeError; }
PyObject* os_error() { return PyExc_OSError; }
PyObject* file_not_found_error() { return PyExc_FileNotFoundError; }
}  // namespace exc

}  // namespace velkacq::binding
