#include "python_api/binding/buffer.hpp"

#include <cstring>

namespace velkacq::binding {

void HeldBuffer::Release::operator()(Py_buffer* view) const noexcept {
    // A thread that the interpreter ends keeps the buffer (thread_end.hpp).
    if (may_touch_objects()) PyBuffer_Release(view);
    delete view;
}

Result<HeldBuffer> HeldBuffer::take(PyObject* object, int flags) {
    std::unique_ptr<Py_buffer> view(new Py_buffer{});
    if (PyObject_GetBuffer(object, view.get(), flags) != 0) return fail_pending();
    return HeldBuffer(std::unique_ptr<Py_buffer, Release>(view.release()));
}

bool holds_plain_bytes(const Py_buffer& view) {
    if (view.format != nullptr && std::strcmp(view.format, "B") != 0) return false;
    if (view.itemsize != 1 || view.ndim != 1) return false;
    return PyBuffer_IsContiguous(&view, 'C') != 0;
}

ByteView ByteView::of_bytes(PyObject* object) {
    const std::span bytes{reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object)),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(object))};
    return ByteView(bytes, Ref::borrow(object), std::nullopt);
}

ByteView ByteView::of_buffer(HeldBuffer buffer) {
    const Py_buffer& view = buffer.view();
    const std::span bytes{static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
    return ByteView(bytes, Ref(), std::move(buffer));
}

namespace {

// Whether the elements of `type`, read one by one, come from the same code as
// in the type that makes its buffer: a subclass that reads its elements its
// own way (NumPy's masked arrays) may disagree with the buffer it inherits.
bool reads_elements_as_its_exporter(PyTypeObject* type) {
    const auto getbuffer = [](PyTypeObject* t) {
        return t->tp_as_buffer ? t->tp_as_buffer->bf_getbuffer : nullptr;
    };
    const auto item = [](PyTypeObject* t) { return t->tp_as_sequence ? t->tp_as_sequence->sq_item : nullptr; };
    const auto length = [](PyTypeObject* t) {
        return t->tp_as_sequence ? t->tp_as_sequence->sq_length : nullptr;
    };
    PyTypeObject* exporter = type;
    while (exporter->tp_base != nullptr && getbuffer(exporter->tp_base) == getbuffer(type))
        exporter = exporter->tp_base;
    return type->tp_iter == exporter->tp_iter && item(type) == item(exporter) &&
           length(type) == length(exporter);
}

}  // namespace

Result<std::optional<ByteView>> byte_view(PyObject* object) {
    if (PyBytes_Check(object)) return ByteView::of_bytes(object);
    // Only where reading element by element would give the same bytes; what
    // is not a sequence keeps that reading's refusal. A bytearray (subclass
    // or not) was always taken whole.
    if (PyUnicode_Check(object) || !PySequence_Check(object) || !PyObject_CheckBuffer(object))
        return std::nullopt;
    if (!PyByteArray_Check(object) && !reads_elements_as_its_exporter(Py_TYPE(object))) return std::nullopt;
    // Every layout is asked for, so that no exporter refuses for the asking.
    auto buffer = HeldBuffer::take(object, PyBUF_FULL_RO);
    if (!buffer) {
        if (!buffer.error().derives_from_exception()) return std::unexpected(std::move(buffer.error()));
        return std::nullopt;
    }
    if (!holds_plain_bytes(buffer->view())) return std::nullopt;
    return ByteView::of_buffer(std::move(*buffer));
}

}  // namespace velkacq::binding
