/*
 * Exposes an acquisition folder to Python as the Acquisition type. Its properties are read from
 * disk on each access, and subscripting and slicing read and parse events; an IterEvents type
 * iterates over it. Every entry point runs its body inside a binding guard and first takes a
 * borrow of the object, so all reads of its AcquisitionState happen under that borrow. Events pass
 * from read_raw_event on the state's path to parse_event_dict with the state's Params, and
 * subscripting, slicing and iteration share get_item. Both type objects are made on demand and
 * kept in OnceCells.
 */
#include "python_api/acquisition.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/chunk.hpp"
#include "acquisition/metadata_text.hpp"
#include "acquisition/store.hpp"
#include "forward_error.hpp"
#include "python_api/binding/args.hpp"
#include "python_api/binding/borrow.hpp"
#include "python_api/binding/convert.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/module.hpp"
#include "python_api/binding/once.hpp"
#include "python_api/event_dict.hpp"
#include "python_api/exceptions.hpp"
#include "python_api/imports.hpp"
#include "system_file.hpp"
#include "utf8.hpp"

namespace velkacq::python {

namespace {

using binding::Ref;
using binding::Result;

// The text is known to be UTF-8.
Result<Ref> text_of(const std::string& text) {
    // checked turns a null result into a failed Result. The decode is strict, so bad bytes would
    // raise an error rather than be replaced.
    return binding::checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

Result<Ref> call_one(PyObject* callable, PyObject* argument) {
    return binding::checked(PyObject_CallOneArg(callable, argument));
}

// ---- properties ------------------------------------------------------------

Result<Ref> is_valid_body(const AcquisitionState& state) {
    // The check runs again on every read, so the result reflects the folder as it is on disk now.
    const bool valid = !names_no_file(state.path) && is_acquisition_folder(state.path);
    return Ref::steal(PyBool_FromLong(valid ? 1 : 0));
}

Result<Ref> path_body(const AcquisitionState& state) {
    const std::string& native = state.path.native();
    // Only a root holding lone surrogates gets here.
    if (!is_valid_utf8(native))
        return binding::fail(binding::exc::value_error, "acquisition path is not valid Unicode");
    return text_of(native);
}

Result<Ref> name_body(const AcquisitionState& state) {
    auto name = acquisition_name(state.path);
    if (!name) return binding::fail(binding::exc::value_error, std::string(message(name.error())));
    return text_of(*name);
}

Result<Ref> chunk_count_body(const AcquisitionState& state) {
    // Counted from disk each time the property is read.
    return binding::checked(PyLong_FromUnsignedLongLong(chunk_count(state.path)));
}

Result<Ref> metadata_body(const AcquisitionState& state) { return state.metadata.copy(); }

Result<Ref> params_body(const AcquisitionState& state) {
    auto dict = binding::to_dict(state.metadata.get());
    if (!dict) return forward_error(dict);
    auto params = binding::dict_item(*dict, "params");
    if (!params) return forward_error(params);
    // An empty item from dict_item becomes a KeyError("params").
    if (!*params) return binding::fail(binding::exc::key_error, "params");
    return std::move(*params);
}

Result<Ref> read_calibration(const std::filesystem::path& path, MiscDataKind kind) {
    auto misc = read_misc_file(path, kind);
    if (!misc) {
        // A missing calibration file is not an error: the property then reads as None.
        if (misc.error().kind == AcquisitionErrorKind::NoSuchMiscData) return Ref::borrow(Py_None);
        return std::unexpected(acquisition_error_to_exception(std::move(misc.error())));
    }
    auto decompress = import_gzip_decompress();
    if (!decompress) return forward_error(decompress);
    auto file_bytes =
        binding::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(misc->data.data()),
                                                   static_cast<Py_ssize_t>(misc->data.size())));
    // The C++ copy of the file is released once Python holds its bytes, and file_bytes is released
    // right after decompression, before unpickling.
    misc->data = {};
    if (!file_bytes) return forward_error(file_bytes);
    auto decompressed = call_one(*decompress, file_bytes->get());
    file_bytes = Ref();
    if (!decompressed) return forward_error(decompressed);
    auto loads = import_pickle_loads();
    if (!loads) return forward_error(loads);
    // The file is gzip data holding a pickle: it is decompressed first, then loaded, and the
    // loaded object is the property's value.
    return call_one(*loads, decompressed->get());
}

template <MiscDataKind Kind>
Result<Ref> calibration_body(const AcquisitionState& state) {
    // One instantiation per MiscDataKind gives each calibration property its own plain function
    // pointer for kProperties.
    return read_calibration(state.path, Kind);
}

// Every property takes a shared borrow for its whole run.
template <Result<Ref> (*Body)(const AcquisitionState&)>
PyObject* property_entry(PyObject* self, void*) {
    return binding::guard_object([self]() -> Result<Ref> {
        auto* object = AcquisitionObject::of(self);
        // If the borrow cannot be taken, its error is returned and the body never runs.
        auto borrow = binding::SharedBorrow::take(object->borrow);
        if (!borrow) return forward_error(borrow);
        return Body(object->state());
    });
}

// ---- methods ---------------------------------------------------------------

// raw_event and parsed_event: the index is converted under the borrow and
// before any file is touched; `body` gets the raw event it names, still
// under the borrow.
template <class Body>
PyObject* raw_event_method(const binding::Parameters<1>& parameters, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames, Body body) {
    return binding::guard_object([&]() -> Result<Ref> {
        // Arguments are parsed before the borrow is taken, so a malformed call fails without
        // touching the object.
        auto arguments = parameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        auto* object = AcquisitionObject::of(self);
        auto borrow = binding::SharedBorrow::take(object->borrow);
        if (!borrow) return forward_error(borrow);
        auto index = binding::convert_argument("index", (*arguments)[0], binding::to_u64);
        if (!index) return forward_error(index);

        auto raw = read_raw_event(object->state().path, *index);
        if (!raw) return std::unexpected(acquisition_error_to_exception(std::move(raw.error())));
        // The raw bytes are moved into the body, which may release them early.
        return body(object->state(), *index, std::move(*raw));
    });
}

Result<Ref> raw_event_body(const AcquisitionState&, std::uint64_t index, std::vector<std::uint8_t> raw) {
    auto rawdata = binding::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw.data()),
                                                              static_cast<Py_ssize_t>(raw.size())));
    if (!rawdata) return forward_error(rawdata);
    // The C++ buffer is released once Python's bytes object holds the data.
    raw = std::vector<std::uint8_t>();
    auto number = binding::checked(PyLong_FromUnsignedLongLong(index));
    if (!number) return forward_error(number);
    auto dict = binding::checked(PyDict_New());
    if (!dict) return forward_error(dict);
    // pkg_num and event_num are the same integer object, the requested index.
    if (PyDict_SetItemString(dict->get(), "rawdata", rawdata->get()) != 0 ||
        PyDict_SetItemString(dict->get(), "pkg_num", number->get()) != 0 ||
        PyDict_SetItemString(dict->get(), "event_num", number->get()) != 0)
        return binding::fail_pending();
    return dict;
}

Result<Ref> parsed_event_body(const AcquisitionState& state, std::uint64_t, std::vector<std::uint8_t> raw) {
    // The index was needed only to read the event; parsing uses just the raw bytes and the
    // acquisition's Params.
    return parse_event_dict(state.params, std::move(raw));
}

constexpr binding::Parameters<1> kRawEventParameters{"raw_event", {"index"}};

PyObject* raw_event_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return raw_event_method(kRawEventParameters, self, args, nargs, kwnames, raw_event_body);
}

constexpr binding::Parameters<1> kParsedEventParameters{"parsed_event", {"index"}};

PyObject* parsed_event_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return raw_event_method(kParsedEventParameters, self, args, nargs, kwnames, parsed_event_body);
}

// ---- event access ----------------------------------------------------------

// What this class refuses before reading; the store's own refusal of an
// index past the data reads "Index out of bounds".
constexpr const char* kRefusedIndex = "index out of bounds";

// The one read-then-parse path shared by subscripting, slicing and the iterator; a store failure
// becomes its Python exception.
Result<Ref> event_dict_at(const AcquisitionState& state, std::uint64_t index) {
    auto raw = read_raw_event(state.path, index);
    if (!raw) return std::unexpected(acquisition_error_to_exception(std::move(raw.error())));
    return parse_event_dict(state.params, std::move(*raw));
}

// The indices of range(start, stop, step) for a positive step.
struct SliceWalk {
    // start, stop and step come from PySlice_AdjustIndices, so next and stop lie in 0 .. length
    // and step is positive.
    std::int64_t next;
    std::int64_t stop;
    std::int64_t step;
    // Set at the end of the range, on a failure, or when the next step would overflow.
    bool ended = false;
    std::optional<binding::Error> failure = std::nullopt;  // the first one, which ends the walk
};

// The dict of the walk's next index, or an empty Ref at its end.
Ref next_parsed_event(SliceWalk& walk, const AcquisitionState& state) {
    if (walk.ended || walk.next >= walk.stop) {
        walk.ended = true;
        return {};
    }
    const std::int64_t index = walk.next;
    // Example: next at 2^63 - 3 with step 5 would pass the int64 maximum, so this index is the
    // last one read.
    if (walk.next > std::numeric_limits<std::int64_t>::max() - walk.step)
        walk.ended = true;
    else
        walk.next += walk.step;
    auto dict = event_dict_at(state, static_cast<std::uint64_t>(index));
    // A failed read ends the walk; slice_items then returns this error instead of the dicts
    // gathered so far.
    if (!dict) {
        walk.failure = std::move(dict.error());
        walk.ended = true;
        return {};
    }
    return std::move(*dict);
}

Result<Ref> slice_items(const AcquisitionState& state, PyObject* slice, std::uint64_t count) {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    // A step of 0 makes PySlice_Unpack fail with the Python error that fail_pending reports.
    if (PySlice_Unpack(slice, &start, &stop, &step) < 0) return binding::fail_pending();
    const auto length =
        static_cast<Py_ssize_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(PY_SSIZE_T_MAX)));
    PySlice_AdjustIndices(length, &start, &stop, step);
    // After adjustment, a positive step leaves start and stop within 0 .. length. So in effect
    // only a negative step is refused here, as in acq[::-1].
    if (start < 0 || stop < 0 || step < 0) return binding::fail(binding::exc::index_error, kRefusedIndex);

    SliceWalk walk{start, stop, step};
    std::vector<Ref> dicts;
    while (Ref dict = next_parsed_event(walk, state)) dicts.push_back(std::move(dict));
    if (walk.failure) return std::unexpected(std::move(*walk.failure));
    auto list = binding::checked(PyList_New(static_cast<Py_ssize_t>(dicts.size())));
    if (!list) return forward_error(list);
    for (std::size_t i = 0; i < dicts.size(); ++i)
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), dicts[i].release());
    return list;
}

// Every failure of the conversion reads the same to the caller.
std::optional<std::int64_t> signed_index(PyObject* key) {
    // __index__ is honoured, so any integer-like key works; a key without it is cleared here and
    // reported as a TypeError by the caller.
    PyObject* index = PyNumber_Index(key);
    if (index == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const long long value = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // An index beyond long long, such as 2**70, also ends here, so it too reads as a TypeError.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// Serves both subscripting and the iterator, so an iteration ends exactly
// where an index stops working.
Result<Ref> get_item(const AcquisitionState& state, PyObject* key) {
    // The count bounds slices only; an integer index past the end is left for read_raw_event to
    // refuse.
    const std::uint64_t count = event_count(state.path);
    if (PySlice_Check(key)) return slice_items(state, key, count);
    auto index = signed_index(key);
    if (!index) return binding::fail(binding::exc::type_error, "index must be an int or a slice");
    // Negative indices are refused rather than counted from the end.
    if (*index < 0) return binding::fail(binding::exc::index_error, kRefusedIndex);
    return event_dict_at(state, static_cast<std::uint64_t>(*index));
}

// ---- IterEvents ------------------------------------------------------------

struct IterEventsState {
    Ref acq;                     // an Acquisition
    std::uint64_t position = 0;  // the global index that the next step reads
};

using IterEventsObject = binding::Instance<IterEventsState>;

constexpr binding::Parameters<1> kIterEventsParameters{"IterEvents", {"acq"}};

PyObject* iter_events_new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kIterEventsParameters.parse_tuple(args, kwargs);
        if (!arguments) return forward_error(arguments);
        // The converted Acquisition serves only to check the argument's type; the state keeps the
        // argument object itself.
        auto acq = binding::convert_argument("acq", (*arguments)[0], to_acquisition);
        if (!acq) return forward_error(acq);
        return IterEventsObject::make(type, IterEventsState{Ref::borrow((*arguments)[0]), 0});
    });
}

PyObject* iter_events_iter_entry(PyObject* self) {
    return binding::guard_object([self]() -> Result<Ref> {
        // The borrow is taken and dropped at once, only so that iter() fails whenever the
        // iterator's borrow cannot be shared.
        auto borrow = binding::SharedBorrow::take(IterEventsObject::of(self)->borrow);
        if (!borrow) return forward_error(borrow);
        return Ref::borrow(self);
    });
}

// Any failure ends the iteration without advancing, so a later step tries
// the same event again: events appended meanwhile are yielded then.
PyObject* iter_events_next_entry(PyObject* self) {
    return binding::guard_next([self]() -> Result<Ref> {
        auto* iterator = IterEventsObject::of(self);
        // An exclusive borrow of the iterator keeps two steps from reading and advancing position
        // at the same time.
        auto exclusive = binding::ExclusiveBorrow::take(iterator->borrow);
        if (!exclusive) return forward_error(exclusive);
        IterEventsState& state = iterator->state();
        auto* acq = AcquisitionObject::of(state.acq.get());
        // Nothing takes an Acquisition exclusively.
        auto shared = binding::SharedBorrow::take_sure(acq->borrow);
        // Making a Python int lets get_item treat the position exactly as it treats acq[position].
        // If even that int cannot be made, the error is cleared and the iteration ends.
        Ref position = Ref::steal(PyLong_FromUnsignedLongLong(state.position));
        if (!position) {
            PyErr_Clear();
            return Ref();
        }
        auto dict = get_item(acq->state(), position.get());
        if (!dict) return Ref();
        // Only a successful read moves on: position 5 stays 5 until event 5 can be read.
        ++state.position;
        return std::move(*dict);
    });
}

// tp_iter returning self, together with tp_iternext, makes IterEvents a Python iterator.
PyType_Slot kIterEventsSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(iter_events_new_entry)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_events_iter_entry)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_events_next_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(IterEventsObject::dealloc)},
    {Py_tp_doc, const_cast<char*>("IterEvents(acq)\n--\n\nIterator over events in an acquisition")},
    {0, nullptr},
};

PyType_Spec kIterEventsSpec = {
    "builtins.IterEvents", static_cast<int>(sizeof(IterEventsObject)), 0, Py_TPFLAGS_DEFAULT, kIterEventsSlots,
};

// Made on the first iter() of an Acquisition.
PyTypeObject* iter_events_type_object() {
    // Later calls find the type already made in the cell.
    static binding::OnceCell<PyTypeObject*> cell;
    return binding::required_type_once(cell, kIterEventsSpec, "IterEvents");
}

// ---- container slots of Acquisition ----------------------------------------

Py_ssize_t acquisition_len_entry(PyObject* self) {
    return binding::guard_length([self]() -> Result<Py_ssize_t> {
        auto* object = AcquisitionObject::of(self);
        auto borrow = binding::SharedBorrow::take(object->borrow);
        if (!borrow) return forward_error(borrow);
        const std::uint64_t count = event_count(object->state().path);
        // The count must fit both int64 and Py_ssize_t; otherwise len() raises OverflowError.
        if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
            count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetNone(PyExc_OverflowError);
            return binding::fail_pending();
        }
        return static_cast<Py_ssize_t>(count);
    });
}

PyObject* acquisition_getitem_entry(PyObject* self, PyObject* key) {
    return binding::guard_object([self, key]() -> Result<Ref> {
        auto* object = AcquisitionObject::of(self);
        auto borrow = binding::SharedBorrow::take(object->borrow);
        if (!borrow) return forward_error(borrow);
        return get_item(object->state(), key);
    });
}

// Iterates over a copy: the same path, Params and metadata object.
PyObject* acquisition_iter_entry(PyObject* self) {
    return binding::guard_object([self]() -> Result<Ref> {
        auto* object = AcquisitionObject::of(self);
        auto borrow = binding::SharedBorrow::take(object->borrow);
        if (!borrow) return forward_error(borrow);
        // The copy is a new Acquisition object with its own borrow, so the iterator's steps never
        // contend with borrows of the original.
        auto copy = new_acquisition(object->state().copy());
        if (!copy) return forward_error(copy);
        return IterEventsObject::make(iter_events_type_object(), IterEventsState{std::move(*copy), 0});
    });
}

// ---- constructor -----------------------------------------------------------

constexpr binding::Parameters<1> kConstructorParameters{"Acquisition", {"root"}};

PyObject* acquisition_new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kConstructorParameters.parse_tuple(args, kwargs);
        if (!arguments) return forward_error(arguments);
        // to_path decides which root objects are accepted; open_acquisition then checks the folder
        // and reads its metadata.
        auto root = binding::convert_argument("root", (*arguments)[0], binding::to_path);
        if (!root) return forward_error(root);
        auto state = open_acquisition(std::move(*root));
        if (!state) return forward_error(state);
        return AcquisitionObject::make(type, std::move(*state));
    });
}

// ---- type ------------------------------------------------------------------

PyGetSetDef kProperties[] = {
    {"is_valid", property_entry<is_valid_body>, nullptr, "Check if the folder is a valid acquisition.",
     nullptr},
    {"path", property_entry<path_body>, nullptr, "Get the path to the acquisition directory.", nullptr},
    {"name", property_entry<name_body>, nullptr, "Get the name of the acquisition.", nullptr},
    {"chunk_count", property_entry<chunk_count_body>, nullptr, "Get the number of chunks in the acquisition",
     nullptr},
    {"metadata", property_entry<metadata_body>, nullptr, "Read the metadata from the acquisition.", nullptr},
    {"params", property_entry<params_body>, nullptr, "Get acquisition params.", nullptr},
    {"readout_metadata", property_entry<calibration_body<MiscDataKind::ReadoutMetadata>>, nullptr,
     "Read the readout metadata from the acquisition.", nullptr},
    {"pedestals_calibration", property_entry<calibration_body<MiscDataKind::PedestalsCalibration>>, nullptr,
     "Read pedestals calibration from the acquisition.", nullptr},
    {"adc_to_mv_calibration", property_entry<calibration_body<MiscDataKind::Adc2MvCalibration>>, nullptr,
     "Read ADC to mV calibration from the acquisition.", nullptr},
    {"timing_calibration", property_entry<calibration_body<MiscDataKind::TimingCalibration>>, nullptr,
     "Read timing calibration from the acquisition.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both methods use the fast-call convention with keywords, matching the (self, args, nargs,
// kwnames) entry functions.
PyMethodDef kMethods[] = {
    {"raw_event", binding::as_method(raw_event_entry), METH_FASTCALL | METH_KEYWORDS,
     "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`."},
    {"parsed_event", binding::as_method(parsed_event_entry), METH_FASTCALL | METH_KEYWORDS,
     "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `velkdaq` to be installed."},
    {nullptr, nullptr, 0, nullptr},
};

// mp_length and mp_subscript back len(acq) and acq[key], and tp_iter gives a fresh IterEvents.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(acquisition_new_entry)},
    {Py_mp_length, reinterpret_cast<void*>(acquisition_len_entry)},
    {Py_mp_subscript, reinterpret_cast<void*>(acquisition_getitem_entry)},
    {Py_tp_iter, reinterpret_cast<void*>(acquisition_iter_entry)},
    {Py_tp_dealloc, reinterpret_cast<void*>(AcquisitionObject::dealloc)},
    {Py_tp_doc, const_cast<char*>("Acquisition(root)\n--\n\nPython wrapper of the acquisition record.")},
    {Py_tp_getset, kProperties},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Not a base type: instances have no __dict__ and no weak references.
PyType_Spec kSpec = {
    "builtins.Acquisition", static_cast<int>(sizeof(AcquisitionObject)), 0, Py_TPFLAGS_DEFAULT, kSlots,
};

binding::OnceCell<PyTypeObject*>& type_cell() {
    // Shared by acquisition_type_object and acquisition_type, so both hand out the same type
    // object.
    static binding::OnceCell<PyTypeObject*> cell;
    return cell;
}

}  // namespace

Result<AcquisitionState> open_acquisition(std::filesystem::path path) {
    std::optional<std::filesystem::path> folder;
    // A path that names no file is refused without asking valid_acquisition.
    if (!names_no_file(path)) folder = valid_acquisition(std::move(path));
    if (!folder) return std::unexpected(acquisition_error_to_exception(AcquisitionError::invalid_path()));

    auto text = read_metadata_text(*folder);
    if (!text) {
        auto failure = AcquisitionError::read_failed(std::string(message(text.error())));
        return std::unexpected(acquisition_error_to_exception(std::move(failure)));
    }
    auto safe_load = import_yaml_safe_load();
    if (!safe_load) return forward_error(safe_load);
    auto text_object = text_of(*text);
    if (!text_object) return forward_error(text_object);
    *text = std::string();
    // The metadata is read twice: safe_load gives the Python object that the metadata property
    // returns, and read_metadata below gives the Params the parsers use.
    auto metadata = call_one(*safe_load, text_object->get());
    if (!metadata) return forward_error(metadata);
    text_object = Ref();

    auto decoded = read_metadata(*folder);
    if (!decoded) return std::unexpected(metadata_error_to_exception(std::move(decoded.error())));
    // The state holds the checked folder, its Params and the loaded metadata object.
    return AcquisitionState{std::move(*folder), std::move(decoded->params), std::move(*metadata)};
}

// This Result form, used when registering the class, passes a failure to make the type back to the
// caller.
Result<PyTypeObject*> acquisition_type_object() { return binding::type_once(type_cell(), kSpec); }

PyTypeObject* acquisition_type() { return binding::required_type_once(type_cell(), kSpec, "Acquisition"); }

Result<Ref> new_acquisition(AcquisitionState state) {
    return AcquisitionObject::make(acquisition_type(), std::move(state));
}

Result<AcquisitionObject*> to_acquisition(PyObject* object) {
    // Checks the object against the Acquisition type before reaching its state.
    auto instance = binding::to_instance(object, acquisition_type(), "Acquisition");
    if (!instance) return forward_error(instance);
    return AcquisitionObject::of(*instance);
}

Result<void> add_acquisition_class(PyObject* module) {
    auto type = acquisition_type_object();
    if (!type) return forward_error(type);
    // The module entry is the same type object that acquisition_type returns.
    return binding::add_to_module(module, "Acquisition", Ref::borrow(reinterpret_cast<PyObject*>(*type)));
}

}  // namespace velkacq::python
