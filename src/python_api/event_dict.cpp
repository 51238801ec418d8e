#include "python_api/event_dict.hpp"

#include <span>
#include <utility>

#include "forward_error.hpp"
#include "parsing/board_model.hpp"
#include "parsing/records.hpp"
#include "python_api/exceptions.hpp"

namespace velkacq::python {

namespace {

using binding::Ref;
using binding::Result;

// The samples are whole numbers below 65536, so widening is exact.
PyObject* number(float value) { return PyFloat_FromDouble(static_cast<double>(value)); }
PyObject* number(std::uint16_t value) { return PyLong_FromLong(value); }
// unsigned long holds 32 bits on every platform; long may not.
PyObject* number(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }

PyObject* number(const EccErrorEntry& entry) {
    PyObject* fields[] = {
        PyLong_FromUnsignedLongLong(entry.offset_in_channel),
        PyLong_FromUnsignedLongLong(entry.offset_in_buffer),
        PyLong_FromLong(entry.raw_word),
        PyLong_FromLong(entry.corrected_word),
        PyLong_FromLong(entry.bit),
    };
    PyObject* tuple = nullptr;
    bool made = true;
    for (PyObject* field : fields) made = made && field != nullptr;
    if (made) tuple = PyTuple_New(5);
    if (tuple == nullptr) {
        for (PyObject* field : fields) Py_XDECREF(field);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < 5; ++i) PyTuple_SET_ITEM(tuple, i, fields[i]);
    return tuple;
}

// Made at its final size and filled in place: the one cost per element is
// the element's own object.
template <class T>
PyObject* list_of(const std::vector<T>& values) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = number(values[i]);
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

template <class T>
PyObject* channel_lists(const std::vector<std::vector<T>>& channels) {
    PyObject* outer = PyList_New(static_cast<Py_ssize_t>(channels.size()));
    if (outer == nullptr) return nullptr;
    for (std::size_t c = 0; c < channels.size(); ++c) {
        PyObject* inner = list_of(channels[c]);
        if (inner == nullptr) {
            Py_DECREF(outer);
            return nullptr;
        }
        PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(c), inner);
    }
    return outer;
}

// Takes over `value` (a new reference, or null for a failed build).
Result<void> insert(PyObject* dict, const char* key, PyObject* value) {
    if (value == nullptr) return binding::fail_pending();
    Ref owned = Ref::steal(value);
    if (PyDict_SetItemString(dict, key, owned.get()) != 0) return binding::fail_pending();
    return {};
}

// None for the records that carry no timing or no word-code errors.
template <class Record>
PyObject* timing_of(const Record& record) {
    if constexpr (RecordTraits<Record>::kTiming)
        return channel_lists(record.timing);
    else
        return Py_NewRef(Py_None);
}

template <class Record>
PyObject* ecc_errors_of(const Record& record) {
    if constexpr (RecordTraits<Record>::kEccErrors)
        return channel_lists(record.ecc_errors);
    else
        return Py_NewRef(Py_None);
}

// Each value is complete before it goes in; the first failure drops the dict.
template <class Record>
Result<Ref> record_dict(const Record& record) {
    auto dict = binding::checked(PyDict_New());
    if (!dict) return forward_error(dict);
    PyObject* target = dict->get();
    Result<void> done = insert(target, "data", channel_lists(record.data));
    if (done) done = insert(target, "window_labels", channel_lists(record.window_labels));
    if (done) done = insert(target, "time", channel_lists(record.time));
    if (done) done = insert(target, "timing", timing_of(record));
    if (done) done = insert(target, "ecc_errors", ecc_errors_of(record));
    if (!done) return forward_error(done);
    return std::move(*dict);
}

template <class Parse>
Result<Ref> event_dict(Parse parse, const Params& params, std::vector<std::uint8_t> raw) {
    auto record = parse(std::span<const std::uint8_t>(raw), params);
    // Gone before the first Python object is made.
    raw = std::vector<std::uint8_t>();
    if (!record) return std::unexpected(parsing_error_to_exception(record.error()));
    return record_dict(*record);
}

}  // namespace

Result<Ref> parse_event_dict(const Params& params, std::vector<std::uint8_t> raw) {
    auto parser = find_board_parser(params.model);
    if (!parser) {
        raw = std::vector<std::uint8_t>();
        return std::unexpected(parsing_error_to_exception(ParsingError::UnsupportedModel));
    }
    return with_board_parser(*parser, [&](auto parse) { return event_dict(parse, params, std::move(raw)); });
}

}  // namespace velkacq::python
