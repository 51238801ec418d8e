/*
 * Python entry points for is_acquisition and list_acquisitions, called with the fast-call
 * convention that has keywords. Each parses its arguments against a fixed parameter list and
 * converts the one argument to a path. Each runs inside guard_object, which takes the Result<Ref>
 * as either the return value or the raised error. The PyMethodDef records are function-local
 * statics, so the pointers handed to module setup stay valid for the process.
 */
#include "python_api/module_functions.hpp"

#include <vector>

#include "acquisition/store.hpp"
#include "forward_error.hpp"
#include "python_api/acquisition.hpp"
#include "python_api/binding/args.hpp"
#include "python_api/binding/convert.hpp"
#include "python_api/binding/guard.hpp"
#include "python_api/binding/module.hpp"
#include "system_file.hpp"

namespace velkacq::python {

namespace {

using binding::Ref;
using binding::Result;

constexpr binding::Parameters<1> kIsAcquisitionParameters{"is_acquisition", {"path"}};

PyObject* is_acquisition_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kIsAcquisitionParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        auto path = binding::convert_argument("path", (*arguments)[0], binding::to_path);
        if (!path) return forward_error(path);
        // A path holding a NUL byte gives False without touching the disk, because the system
        // calls would cut it at the NUL and test another folder: "a\0b" would be checked as "a".
        const bool found = !names_no_file(*path) && is_acquisition_folder(*path);
        return Ref::steal(PyBool_FromLong(found ? 1 : 0));
    });
}

constexpr binding::Parameters<1> kListAcquisitionsParameters{"list_acquisitions", {"root_dir"}};

PyObject* list_acquisitions_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guard_object([&]() -> Result<Ref> {
        auto arguments = kListAcquisitionsParameters.parse(args, nargs, kwnames);
        if (!arguments) return forward_error(arguments);
        auto root = binding::convert_argument("root_dir", (*arguments)[0], binding::to_path);
        if (!root) return forward_error(root);

        // States are opened first and the Python objects made after, so the list can be made at
        // its exact size.
        std::vector<AcquisitionState> opened;
        // A root that names no file lists nothing rather than raising.
        if (!names_no_file(*root)) {
            for (auto& folder : find_acquisition_dirs(*root)) {
                // A folder that does not open is left out and its error
                // dropped; an interruption (KeyboardInterrupt and other
                // exceptions outside Exception) ends the listing instead.
                auto state = open_acquisition(std::move(folder));
                if (state) {
                    opened.push_back(std::move(*state));
                } else if (!state.error().derives_from_exception()) {
                    return forward_error(state);
                }
            }
        }
        // PyList_New leaves every slot NULL and PyList_SET_ITEM takes over the reference it is
        // given. If new_acquisition fails partway, dropping the list leaves the unfilled slots
        // NULL, which list teardown skips.
        auto list = binding::checked(PyList_New(static_cast<Py_ssize_t>(opened.size())));
        if (!list) return forward_error(list);
        for (std::size_t i = 0; i < opened.size(); ++i) {
            auto object = new_acquisition(std::move(opened[i]));
            if (!object) return forward_error(object);
            PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), object->release());
        }
        return list;
    });
}

}  // namespace

PyMethodDef* list_acquisitions_definition() {
    // In the docstring, the text before "\n--\n\n" becomes the function's signature for inspect,
    // and the rest stays the doc.
    static PyMethodDef definition = {
        "list_acquisitions", binding::as_method(list_acquisitions_entry), METH_FASTCALL | METH_KEYWORDS,
        "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory."};
    return &definition;
}

PyMethodDef* is_acquisition_definition() {
    static PyMethodDef definition = {"is_acquisition", binding::as_method(is_acquisition_entry),
                                     METH_FASTCALL | METH_KEYWORDS,
                                     "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition."};
    return &definition;
}

}  // namespace velkacq::python
