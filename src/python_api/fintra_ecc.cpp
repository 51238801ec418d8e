/*
 * Exposes the ECC routines for 16-bit words to Python as five module functions. Each entry parses
 * its arguments against a fixed Parameters list, converts them, calls into ecc and builds Python
 * objects; guard_object turns the returned Result into the entry's return value. syndrome,
 * global_parity and syndrome_to_index work on one word or syndrome. ecc_check and ecc_correct scan
 * a whole byte buffer, and a length the scanner refuses becomes ValueError. The *_definition
 * functions hand out static method definitions for the module's namespace.
 */
#include "python_api/fintra_ecc.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ecc/fintra96.hpp"
#include "ecc/scan.hpp"
#include "forward_error.hpp"
#include "python_api/binding/args.hpp"
#include "python_api/binding/convert.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/module.hpp"

namespace velkacq::python {

namespace {

using binding::Ref;
using binding::Result;

// Used both for the early size check and for failures reported by a scan, so every buffer-limit
// refusal surfaces as ValueError with the scanner's message.
std::unexpected<binding::Error> buffer_refused(const ecc::BufferLimitError& error) {
    return binding::fail(binding::exc::value_error, error.message());
}

// The bytes where they lie when the argument has them in one piece (a
// buffer stays exported, so a bytearray cannot be resized under the scan),
// else a copy.
Result<binding::ByteArgument> raw_bytes_of(PyObject* object) {
    // Shared by ecc_check and ecc_correct; "raw_bytes" names the argument in conversion errors.
    return binding::convert_argument("raw_bytes", object, binding::to_bytes);
}

// One parameter, taken positionally or as data=.
constexpr binding::Parameters<1> kSyndromeParameters{"syndrome", {"data"}};

PyObject* syndrome_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kSyndromeParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        // A value that to_u16 refuses returns its conversion error under the name data.
        auto data = binding::convert_argument("data", (*arguments)[0], binding::to_u16);
        if (!data) return forward_error(data);
        const auto bits = ecc::syndrome_bits(*data);
        // The result is a bytes object with one byte per element of what syndrome_bits returns.
        return binding::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bits.data()),
                                                          static_cast<Py_ssize_t>(bits.size())));
    });
}

constexpr binding::Parameters<1> kGlobalParityParameters{"global_parity", {"data"}};

PyObject* global_parity_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kGlobalParityParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        auto data = binding::convert_argument("data", (*arguments)[0], binding::to_u16);
        if (!data) return forward_error(data);
        // The parity comes back as a Python int.
        return binding::checked(PyLong_FromLong(ecc::global_parity(*data)));
    });
}

constexpr binding::Parameters<1> kSyndromeToIndexParameters{"syndrome_to_index", {"s"}};

PyObject* syndrome_to_index_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kSyndromeToIndexParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        // s is converted to four bytes, the same length that syndrome returns, so syndrome's
        // output can be passed straight in.
        auto s = binding::convert_argument("s", (*arguments)[0], binding::to_four_bytes);
        if (!s) return forward_error(s);
        const auto bit = ecc::syndrome_to_index(*s);
        // When syndrome_to_index finds no bit position, the function returns None rather than
        // raising.
        if (!bit) return Ref::borrow(Py_None);
        return binding::checked(PyLong_FromLong(*bit));
    });
}

// A record as the tuple (offset_in_channel, offset_in_buffer, raw_word,
// corrected_word, bit, single_error).
Result<Ref> record_tuple(const ecc::EccRecord& r) {
    // The tuple is created with six empty slots and filled one slot at a time below.
    auto tuple = binding::checked(PyTuple_New(6));
    // A failed allocation is handed back unchanged, as the error Result it already is.
    if (!tuple) return tuple;
    // Every field is widened to unsigned long long so one converter serves all six; each comes out
    // as a Python int, single_error included.
    const unsigned long long fields[6] = {
        r.offset_in_channel, r.offset_in_buffer, r.raw_word, r.corrected_word, r.bit, r.single_error};
    for (Py_ssize_t i = 0; i < 6; ++i) {
        PyObject* value = PyLong_FromUnsignedLongLong(fields[i]);
        // On failure the tuple's Ref drops the partly filled tuple; the tuple's deallocation skips
        // slots still null.
        if (value == nullptr) return binding::fail_pending();
        // PyTuple_SET_ITEM steals the new reference and does not release any old one, which is
        // correct only because this slot is still empty.
        PyTuple_SET_ITEM(tuple->get(), i, value);
    }
    return tuple;
}

constexpr binding::Parameters<1> kEccCheckParameters{"ecc_check", {"raw_bytes"}};

PyObject* ecc_check_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kEccCheckParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        auto raw = raw_bytes_of((*arguments)[0]);
        if (!raw) return forward_error(raw);
        // The scan runs on the pool while this thread waits, lock held and
        // the argument's buffer with it.
        const auto records = ecc::ecc_scan(raw->bytes());
        if (!records) return buffer_refused(records.error());
        // The list is made at its final length; an empty scan gives [].
        auto list = binding::checked(PyList_New(static_cast<Py_ssize_t>(records->size())));
        if (!list) return list;
        for (std::size_t i = 0; i < records->size(); ++i) {
            auto tuple = record_tuple((*records)[i]);
            if (!tuple) return tuple;
            // release hands the tuple's reference to the list. If a later tuple fails, the list's
            // Ref drops the list and the tuples already in it.
            PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), tuple->release());
        }
        return list;
    });
}

constexpr binding::Parameters<1> kEccCorrectParameters{"ecc_correct", {"raw_bytes"}};

PyObject* ecc_correct_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kEccCorrectParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        auto raw = raw_bytes_of((*arguments)[0]);
        if (!raw) return forward_error(raw);
        // The result is a new bytearray that the scan fills, word by word
        // corrected, from the caller's bytes, which stay held until it is
        // full; the caller's object is never written. Nothing else sees the
        // result before it is returned, so its storage is written directly.
        const std::span<const std::uint8_t> input = raw->bytes();
        // The length is checked before the output is allocated, so a refused length raises
        // ValueError without allocating a buffer of that size.
        if (auto ok = ecc::scanned_block_count(input.size()); !ok) return buffer_refused(ok.error());
        auto result =
            binding::checked(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(input.size())));
        if (!result) return result;
        // The span points into the bytearray's own storage. It stays valid because nothing can
        // resize the bytearray before it is returned.
        const std::span<std::uint8_t> output(
            reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(result->get())), input.size());
        // If the correction fails, the error is returned and the Ref drops the half-written
        // bytearray.
        if (auto done = ecc::ecc_correct_into(input, output); !done) return buffer_refused(done.error());
        return result;
    });
}

}  // namespace

PyMethodDef* syndrome_definition() {
    // The first line with the "\n--\n\n" separator gives inspect the signature; the rest is the
    // help text.
    static PyMethodDef definition = {
        "syndrome", binding::as_method(syndrome_entry), METH_FASTCALL | METH_KEYWORDS,
        "syndrome(data)\n--\n\n"
        "Calculate the syndrome for a given 16-bit data word.\n"
        "The syndrome is a 4-byte array where each byte represents the parity of specific bits "
        "in the data word.\n"
        "\n"
        "# Arguments\n"
        "* `data` - A 16-bit unsigned integer representing the data word.\n"
        "# Returns\n"
        "* An array of 4 bytes, each representing the parity of specific bits in the data word.\n"};
    return &definition;
}

PyMethodDef* global_parity_definition() {
    static PyMethodDef definition = {
        "global_parity", binding::as_method(global_parity_entry), METH_FASTCALL | METH_KEYWORDS,
        "global_parity(data)\n--\n\n"
        "Calculate the global parity of a given 16-bit data word.\n"
        "The global parity is the exclusive-or of all sixteen bits of the data word.\n"
        "\n"
        "# Arguments\n"
        "* `data` - A 16-bit unsigned integer representing the data word.\n"
        "# Returns\n"
        "* 0 if the word has an even number of set bits, 1 if it has an odd number.\n"};
    return &definition;
}

PyMethodDef* syndrome_to_index_definition() {
    static PyMethodDef definition = {"syndrome_to_index", binding::as_method(syndrome_to_index_entry),
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "syndrome_to_index(s)\n--\n\n"
                                     "Convert a syndrome to an index based on the corrections.\n"
                                     "\n"
                                     "# Arguments\n"
                                     "* `s` - bit position or None."};
    return &definition;
}

PyMethodDef* ecc_check_definition() {
    // Only the signature is given, so inspect can report the parameters but help shows no
    // description.
    static PyMethodDef definition = {"ecc_check", binding::as_method(ecc_check_entry),
                                     METH_FASTCALL | METH_KEYWORDS, "ecc_check(raw_bytes)\n--\n\n"};
    return &definition;
}

PyMethodDef* ecc_correct_definition() {
    // Like ecc_check, only the signature line, which inspect reads for raw_bytes.
    static PyMethodDef definition = {"ecc_correct", binding::as_method(ecc_correct_entry),
                                     METH_FASTCALL | METH_KEYWORDS, "ecc_correct(raw_bytes)\n--\n\n"};
    return &definition;
}

}  // namespace velkacq::python
