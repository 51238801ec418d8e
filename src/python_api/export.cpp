/*
 * Implements the export_csv module function. The entry parses four arguments, copies the
 * acquisition's path under a shared borrow, and hands path, indices and output directory to
 * export_csv_body. That function releases the interpreter lock and runs run_export, which reads
 * the metadata, reads the pedestal calibration if asked to, and writes CSV through
 * export_events_csv. Errors are turned into binding::Error before the lock is taken back, and on
 * success the entry returns None.
 */
#include "python_api/export.hpp"

#include <optional>
#include <utility>

#include "acquisition/metadata.hpp"
#include "calibration/pedestals.hpp"
#include "export/driver.hpp"
#include "forward_error.hpp"
#include "python_api/acquisition.hpp"
#include "python_api/binding/args.hpp"
#include "python_api/binding/borrow.hpp"
#include "python_api/binding/convert.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/module.hpp"
#include "python_api/binding/unlocked.hpp"
#include "python_api/exceptions.hpp"

namespace velkacq::python {

namespace {

using binding::Ref;
using binding::Result;

// Touches no Python object: it runs with the lock released.
std::optional<binding::Error> run_export(std::filesystem::path path, std::vector<std::uint64_t> indices,
                                         std::filesystem::path out_dir, bool pedestals_correction) {
    // Filled inside the block so the rest of the metadata is freed before the export starts.
    Params params;
    {
        auto metadata = read_metadata(path);
        if (!metadata) return metadata_error_to_exception(std::move(metadata.error()));
        params = std::move(metadata->params);
    }
    std::optional<Pedestals> pedestals;
    // Without the flag, pedestals stays empty and the context carries none.
    if (pedestals_correction) pedestals = read_pedestals_calibration(path);

    ExportContext context{std::move(params), std::move(pedestals)};
    auto exported =
        export_events_csv(std::move(path), std::move(indices), std::move(context), std::move(out_dir), 1000);
    if (!exported) return export_error_to_exception(std::move(exported.error()));
    return std::nullopt;
}

// The order of the names fixes the positional order, and keyword names map onto the same four
// slots.
constexpr binding::Parameters<4> kExportCsvParameters{"export_csv",
                                                      {"acq", "indices", "out_dir", "pedestals_correction"}};

PyObject* export_csv_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kExportCsvParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        // Arguments are converted in order. The first failure returns its error under the
        // parameter's name, and the later arguments are not tried.
        auto acq = binding::convert_argument("acq", (*arguments)[0], to_acquisition);
        if (!acq) return forward_error(acq);
        auto indices = binding::convert_argument("indices", (*arguments)[1], binding::to_u64_list);
        if (!indices) return forward_error(indices);
        auto out_dir = binding::convert_argument("out_dir", (*arguments)[2], binding::to_path);
        if (!out_dir) return forward_error(out_dir);
        auto pedestals_correction =
            binding::convert_argument("pedestals_correction", (*arguments)[3], binding::to_bool);
        if (!pedestals_correction) return forward_error(pedestals_correction);

        std::filesystem::path path;
        {
            // The shared borrow is held only while the path is copied. It ends before the long
            // export, so the acquisition is free for other use while the export runs.
            const auto borrow = binding::SharedBorrow::take_sure((*acq)->borrow);
            path = (*acq)->state().path;
        }
        auto exported =
            export_csv_body(std::move(path), std::move(*indices), std::move(*out_dir), *pedestals_correction);
        if (!exported) return forward_error(exported);
        // Returns None with a reference of its own, as a fast-call entry must.
        return Ref::borrow(Py_None);
    });
}

}  // namespace

Result<void> export_csv_body(std::filesystem::path path, std::vector<std::uint64_t> indices,
                             std::filesystem::path out_dir, bool pedestals_correction) {
    // run_export reports failure as an optional Error rather than through a Python object.
    // with_lock_released needs a non-void value, and nothing made here may touch the interpreter.
    std::optional<binding::Error> failure = binding::with_lock_released([&] {
        return run_export(std::move(path), std::move(indices), std::move(out_dir), pedestals_correction);
    });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

PyMethodDef* export_csv_definition() {
    // METH_FASTCALL | METH_KEYWORDS matches the entry's fast-call signature. The text before
    // "\n--\n\n" is read by inspect as the function's signature.
    static PyMethodDef definition = {"export_csv", binding::as_method(export_csv_entry),
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n"};
    return &definition;
}

}  // namespace velkacq::python
