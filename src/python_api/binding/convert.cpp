/*
 * Turns Python arguments into native values, and builds the TypeError messages that users see when
 * that fails. Integers go through PyLong_AsLong or PyNumber_Index and are then range-checked. Byte
 * arguments first try byte_view, so that a bytes object or a buffer of plain bytes is read where
 * it lies; only otherwise does elements_of walk a non-str sequence with its iterator and convert
 * each item. Each converter returns a Result holding the value or an Error, either fetched from
 * the pending exception with fail_pending or deferred with fail. name_argument later puts the
 * argument's name in front of a TypeError.
 */
#include "python_api/binding/convert.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "forward_error.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::binding {

namespace {

// Any failure to get the attribute is cleared and counts as a mismatch, as does a value that is
// not a str, so a type whose lookup raises is just not matched.
bool attribute_equals(PyObject* object, const char* attribute, const char* expected) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, attribute));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(value.get())) return false;
    return PyUnicode_CompareWithASCIIString(value.get(), expected) == 0;
}

// NumPy's boolean scalar types, recognised by name so that numpy need not
// be imported.
bool is_numpy_bool_type(PyTypeObject* type) {
    PyObject* as_object = reinterpret_cast<PyObject*>(type);
    // The module must equal "numpy" exactly, so a type that reports a submodule as its __module__
    // is not taken.
    if (!attribute_equals(as_object, "__name__", "bool_") && !attribute_equals(as_object, "__name__", "bool"))
        return false;
    return attribute_equals(as_object, "__module__", "numpy");
}

Result<long> to_long(PyObject* object) {
    long value = PyLong_AsLong(object);
    // PyLong_AsLong returns -1 both for the value -1 and on failure, so only PyErr_Occurred tells
    // them apart; an int beyond long's range fails here with OverflowError.
    if (value == -1 && PyErr_Occurred()) return fail_pending();
    return value;
}

Result<std::uint8_t> to_u8(PyObject* object) {
    auto value = to_long(object);
    if (!value) return forward_error(value);
    // The value has already fit in a long and is checked here: 256 or -1 gives OverflowError with
    // kOutOfRange.
    if (*value < 0 || *value > 0xFF) return fail(exc::overflow_error, kOutOfRange);
    return static_cast<std::uint8_t>(*value);
}

std::unexpected<Error> fail_no_memory() {
    // MemoryError is set first so that fail_pending has an exception to fetch; without one
    // Error::fetch would throw Fault.
    PyErr_NoMemory();
    return fail_pending();
}

// Refusals shared by the sequence targets.
Result<void> check_sequence(PyObject* object) {
    // str is refused before the generic check because PySequence_Check accepts it, and iterating
    // "abc" would give characters.
    if (PyUnicode_Check(object)) return fail(exc::type_error, kStrIsNotASequence);
    if (!PySequence_Check(object)) return std::unexpected(not_an_instance(object, "Sequence"));
    return {};
}

template <class T, class Element>
Result<std::vector<T>> elements_of(PyObject* object, Element&& convert) {
    auto checked_sequence = check_sequence(object);
    if (!checked_sequence) return forward_error(checked_sequence);
    // Read as list() reads it: the iterator first, then the length hint
    // (__len__, else __length_hint__; a TypeError there means none) sizes
    // the vector. Any other error of either is raised, a KeyboardInterrupt
    // among them; a length too large to hold is the interpreter's
    // OverflowError, one whose vector cannot be had is MemoryError, both
    // before a single element is read.
    auto iterator = checked(PyObject_GetIter(object));
    if (!iterator) return forward_error(iterator);
    const Py_ssize_t length = PyObject_LengthHint(object, 0);
    // The default of 0 covers an object with no hint at all, so a negative result can only mean an
    // error.
    if (length < 0) return fail_pending();
    std::vector<T> values;
    // A reserve above max_size would throw std::length_error rather than bad_alloc, so that case
    // is caught here and reported as MemoryError as well.
    if (static_cast<std::size_t>(length) > values.max_size()) return fail_no_memory();
    try {
        values.reserve(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return fail_no_memory();
    }
    for (;;) {
        // PyIter_Next returns null both at the end and on an error, so PyErr_Occurred separates
        // the two.
        Ref item = Ref::steal(PyIter_Next(iterator->get()));
        if (!item) {
            if (PyErr_Occurred()) return fail_pending();
            break;
        }
        auto value = convert(item.get());
        if (!value) return forward_error(value);
        // When the hint was too small the vector grows here, and a bad_alloc from it becomes
        // MemoryError through the entry guard.
        values.push_back(*value);
    }
    return values;
}

}  // namespace

std::string type_name_of(PyObject* object) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (name) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
        if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Clears whatever the failed name lookup or UTF-8 encoding raised, so that building a message
    // leaves no pending exception behind.
    PyErr_Clear();
    return "<failed to extract type name>";
}

Error not_an_instance(PyObject* object, std::string_view target) {
    // None gets its own wording, without "object".
    if (object == Py_None)
        return Error(exc::type_error, concat({"'None' is not an instance of '", target, "'"}));
    return Error(exc::type_error,
                 concat({"'", type_name_of(object), "' object is not an instance of '", target, "'"}));
}

Error cannot_convert(PyObject* object, std::string_view target) {
    return Error(exc::type_error,
                 concat({"'", type_name_of(object), "' object cannot be converted to '", target, "'"}));
}

Result<PyObject*> to_instance(PyObject* object, PyTypeObject* type, std::string_view type_name) {
    // The type is compared exactly, so an instance of a subclass is refused.
    if (Py_TYPE(object) != type) return std::unexpected(not_an_instance(object, type_name));
    return object;
}

Result<std::filesystem::path> to_path(PyObject* object) {
    auto text = checked(PyOS_FSPath(object));
    if (!text) return forward_error(text);
    // PyOS_FSPath also passes bytes through, and that is refused here: b"/tmp" gives "'bytes'
    // object is not an instance of 'str'".
    if (!PyUnicode_Check(text->get())) return std::unexpected(not_an_instance(text->get(), "str"));
    auto encoded = checked(PyUnicode_EncodeFSDefault(text->get()));
    if (!encoded) return forward_error(encoded);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded->get(), &data, &size) != 0) return fail_pending();
    // The size is passed on, so an embedded NUL stays part of the path.
    return std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
}

Result<bool> to_bool(PyObject* object) {
    // Identity with the two singletons only, so the ints 0 and 1 are refused.
    if (object == Py_True) return true;
    if (object == Py_False) return false;
    PyTypeObject* type = Py_TYPE(object);
    if (!is_numpy_bool_type(type)) return std::unexpected(not_an_instance(object, "bool"));
    auto* truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
    if (truth == nullptr) {
        // A null slot may come back with an exception set, which is cleared before the TypeError
        // is built.
        PyErr_Clear();
        return fail(exc::type_error, concat({"object of type '", type_name_of(object),
                                             "' does not define a '__bool__' conversion"}));
    }
    int value = truth(object);
    // A negative result means __bool__ raised, and that exception is passed on.
    if (value < 0) return fail_pending();
    return value != 0;
}

Result<std::uint16_t> to_u16(PyObject* object) {
    auto value = to_long(object);
    if (!value) return forward_error(value);
    if (*value < 0 || *value > 0xFFFF) return fail(exc::overflow_error, kOutOfRange);
    return static_cast<std::uint16_t>(*value);
}

Result<std::uint64_t> to_u64(PyObject* object) {
    // Goes through __index__, so a float raises TypeError while any integer-like object with
    // __index__ is accepted.
    auto index = checked(PyNumber_Index(object));
    if (!index) return forward_error(index);
    unsigned long long value = PyLong_AsUnsignedLongLong(index->get());
    // A negative int makes PyLong_AsUnsignedLongLong raise OverflowError and return the all-ones
    // sentinel, which PyErr_Occurred tells apart from 2**64-1 itself.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_pending();
    return static_cast<std::uint64_t>(value);
}

Result<ByteArgument> to_bytes(PyObject* object) {
    // An error here is only a refusal that is not an Exception; an empty optional sends the object
    // down the element-by-element path.
    auto view = byte_view(object);
    if (!view) return forward_error(view);
    if (*view) return ByteArgument(std::move(**view));
    // Each element goes through to_u8: [1, 256] fails at the second element with OverflowError.
    auto copy = elements_of<std::uint8_t>(object, to_u8);
    if (!copy) return forward_error(copy);
    return ByteArgument(std::move(*copy));
}

Result<std::vector<std::uint64_t>> to_u64_list(PyObject* object) {
    return elements_of<std::uint64_t>(object, to_u64);
}

Result<std::array<std::uint8_t, 4>> to_four_bytes(PyObject* object) {
    std::array<std::uint8_t, 4> bytes{};
    // The ValueError names the actual length: b"abc" gives "expected a sequence of length 4 (got
    // 3)".
    const auto wrong_length = [](Py_ssize_t length) {
        return fail(exc::value_error,
                    concat({"expected a sequence of length 4 (got ", std::to_string(length), ")"}));
    };
    auto view = byte_view(object);
    if (!view) return forward_error(view);
    if (*view) {
        const auto held = (*view)->bytes();
        if (held.size() != 4) return wrong_length(static_cast<Py_ssize_t>(held.size()));
        std::memcpy(bytes.data(), held.data(), 4);
        return bytes;
    }
    auto checked_sequence = check_sequence(object);
    if (!checked_sequence) return forward_error(checked_sequence);
    // Unlike elements_of, this asks for the exact length and reads by index, so an object without
    // __len__ fails here.
    Py_ssize_t length = PySequence_Size(object);
    if (length < 0) return fail_pending();
    if (length != 4) return wrong_length(length);
    for (Py_ssize_t i = 0; i < 4; ++i) {
        auto item = checked(PySequence_GetItem(object, i));
        if (!item) return forward_error(item);
        auto value = to_u8(item->get());
        if (!value) return forward_error(value);
        bytes[static_cast<std::size_t>(i)] = *value;
    }
    return bytes;
}

Result<Ref> dict_item(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* value = nullptr;
    // A result of 0 leaves value null, which yields an empty Ref for an absent key.
    if (PyDict_GetItemRef(dict, key, &value) < 0) return fail_pending();
    return Ref::steal(value);
#else
    // These interpreters always run with the lock, and nothing runs between
    // the lookup and the new reference.
    PyObject* value = PyDict_GetItemWithError(dict, key);
    // A null without a pending error means the key is absent.
    if (value == nullptr && PyErr_Occurred()) return fail_pending();
    return Ref::borrow(value);
#endif
}

Result<Ref> dict_item(PyObject* dict, const char* key) {
    auto key_object = checked(PyUnicode_FromString(key));
    if (!key_object) return forward_error(key_object);
    return dict_item(dict, key_object->get());
}

Result<PyObject*> to_dict(PyObject* object) {
    if (!PyDict_Check(object)) return std::unexpected(cannot_convert(object, "dict"));
    return object;
}

Error name_argument(std::string_view name, Error error) {
    // Only an exact TypeError is renamed; a subclass of it passes unchanged.
    if (!error.is_exactly(exc::type_error)) return error;
    Error named(exc::type_error, concat({"argument '", name, "': ", error.message_text()}));
    // The cause is read before a new exception is made, because the named Error is a deferred one
    // and has none of its own.
    Ref cause = error.cause();
    if (!cause) return named;
    Ref exception = std::move(named).to_exception();
    // PyException_SetCause steals its reference, so ownership is handed over with release().
    PyException_SetCause(exception.get(), cause.release());
    return Error::from_exception(std::move(exception));
}

}  // namespace velkacq::binding
