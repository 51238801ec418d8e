// Conversion of Python arguments to native values, with the messages that
// Python users see.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python_api/binding/buffer.hpp"
#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::binding {

// The qualified name of the object's type, or a fixed stand-in.
std::string type_name_of(PyObject* object);

// TypeError "'{}' object is not an instance of '{}'" ("'None' is not an
// instance of '{}'" for None).
Error not_an_instance(PyObject* object, std::string_view target);
// TypeError "'{}' object cannot be converted to '{}'", for fixed-name targets.
Error cannot_convert(PyObject* object, std::string_view target);

inline constexpr const char* kOutOfRange = "integer out of range for the target type";
inline constexpr const char* kStrIsNotASequence = "a str cannot be taken as a sequence of values";

// An instance of exactly `type` (the types we make cannot be subclassed).
Result<PyObject*> to_instance(PyObject* object, PyTypeObject* type, std::string_view type_name);

// os.fspath(object), which must be a str, encoded as the platform's native
// path (as os.fsencode does).
Result<std::filesystem::path> to_path(PyObject* object);

// True or False, or a NumPy boolean through its truth slot.
Result<bool> to_bool(PyObject* object);

Result<std::uint16_t> to_u16(PyObject* object);
Result<std::uint64_t> to_u64(PyObject* object);

// A byte vector, read without copying where that can be done: the bytes of
// a bytes object or of a buffer of plain bytes (see byte_view) where they lie
// (the buffer stays exported until this goes), else a copy of any other
// sequence of integers 0 to 255, made element by element.
class ByteArgument {
public:
    explicit ByteArgument(ByteView view) : view_(std::move(view)) {}
    explicit ByteArgument(std::vector<std::uint8_t> copy) : copy_(std::move(copy)) {}

    std::span<const std::uint8_t> bytes() const {
        return view_ ? view_->bytes() : std::span<const std::uint8_t>(copy_);
    }

private:
    std::optional<ByteView> view_;
    std::vector<std::uint8_t> copy_;
};

Result<ByteArgument> to_bytes(PyObject* object);

// Any sequence other than str of integers 0 to 2**64-1.
Result<std::vector<std::uint64_t>> to_u64_list(PyObject* object);
// Four bytes: a bytes object or a buffer of plain bytes of length 4, or any
// sequence of 4 integers 0 to 255.
Result<std::array<std::uint8_t, 4>> to_four_bytes(PyObject* object);

// A dict (or subclass), borrowed.
Result<PyObject*> to_dict(PyObject* object);

// A strong reference to dict[key] (dict or subclass, looked up as the dict
// itself does), or an empty Ref when the key is absent. Straight from the
// lookup: without the lock another thread may take the entry out, and free
// its value, at any moment.
Result<Ref> dict_item(PyObject* dict, PyObject* key);
Result<Ref> dict_item(PyObject* dict, const char* key);

// Names the argument in a conversion's TypeError (exactly that type): the
// message becomes "argument '{}': {}" and the cause is kept. Errors of other
// types pass unchanged.
Error name_argument(std::string_view name, Error error);

// Runs `convert(object)` and names the argument on failure.
template <class Convert>
auto convert_argument(std::string_view name, PyObject* object, Convert&& convert) -> decltype(convert(object)) {
    auto result = convert(object);
    if (!result) return std::unexpected(name_argument(name, std::move(result.error())));
    return result;
}

}  // namespace velkacq::binding
