// Buffers exported by Python objects, held for as long as they are read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "python_api/binding/error.hpp"
#include "python_api/binding/python.hpp"
#include "python_api/binding/ref.hpp"

namespace velkacq::binding {

// One export of an object's buffer, released when the holder goes (with the
// interpreter lock held). While it is held the exporter keeps the memory
// where it is: a bytearray, say, refuses to be resized with BufferError.
class HeldBuffer {
public:
    // PyObject_GetBuffer(object, flags).
    static Result<HeldBuffer> take(PyObject* object, int flags);

    const Py_buffer& view() const { return *view_; }

private:
    struct Release {
        void operator()(Py_buffer* view) const noexcept;
    };
    explicit HeldBuffer(std::unique_ptr<Py_buffer, Release> view) : view_(std::move(view)) {}

    // On the heap: exporters may point the view's fields into the view itself.
    std::unique_ptr<Py_buffer, Release> view_;
};

// Whether reading the buffer element by element gives exactly its bytes:
// format "B" (or none), items of one byte, one dimension, C-contiguous.
bool holds_plain_bytes(const Py_buffer& view);

// The bytes of a bytes object or of a buffer of plain bytes, where they lie,
// readable for as long as this lives.
class ByteView {
public:
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // A bytes object (or subclass): its storage cannot change, a reference
    // keeps it.
    static ByteView of_bytes(PyObject* object);
    // The buffer, which must hold plain bytes.
    static ByteView of_buffer(HeldBuffer buffer);

private:
    ByteView(std::span<const std::uint8_t> bytes, Ref object, std::optional<HeldBuffer> buffer)
        : bytes_(bytes), object_(std::move(object)), buffer_(std::move(buffer)) {}

    std::span<const std::uint8_t> bytes_;
    Ref object_;
    std::optional<HeldBuffer> buffer_;
};

// The bytes of `object` where they lie: a bytes object, or a sequence other
// than str whose buffer holds plain bytes (a bytearray, a memoryview or
// array.array of format "B", a one-dimensional contiguous NumPy uint8 array)
// and whose elements are read as its buffer's exporter reads them. None,
// with no error set, for anything else, which has to be read element by
// element; a buffer the object refuses to export counts as none, unless the
// refusal is not an Exception (KeyboardInterrupt), which is returned.
Result<std::optional<ByteView>> byte_view(PyObject* object);

}  // namespace velkacq::binding
