// tolvane_anpr.tolvane_anpr_p: local paths of verified model files for the detector and the reader.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module_support.hpp"
#include "sdk_support.hpp"
#include "value_forms.hpp"
#include "sdk/model_cache.hpp"
#include "sdk/model_download.hpp"
#include "sdk/provisioning.hpp"
#include "sdk/shipped_models.hpp"

namespace py = pybind11;
using namespace tolvane;

namespace {

// Python's text form of any value; a value that counts as false matches as the empty text.
sdk::ModelName model_name_of(const py::object& value) {
  // The text is taken for false values too, because the second member keeps what the caller
  // passed. None gives an empty text and "None", 0 gives an empty text and "0", and "320p_fp32"
  // gives that text twice.
  const std::string shown = py::str(value);
  return {value.is_none() || !PyObject_IsTrue(value.ptr()) ? std::string() : shown, shown};
}

// Ctrl-C during a transfer: the pending KeyboardInterrupt ends the download cleanly.
void check_python_signals() {
  // The SDK calls this from work that runs without the GIL, so it must be taken before the Python
  // C API is used.
  py::gil_scoped_acquire gil;
  // Runs pending signal handlers; a nonzero result means that one of them raised.
  if (PyErr_CheckSignals() != 0) {
    // The Python error is cleared and replaced by a C++ exception, which unwinds the transfer
    // through its destructors. Left set, it could surface in a later, unrelated Python call.
    PyErr_Clear();
    throw KeyboardInterrupt("");
  }
}

// Its constructor does the work: it connects the SDK's progress output and interruption check to
// Python. The static instance in the module body makes this happen once, before a download
// function can be called.
struct Hooks {
  Hooks() {
    python::install_console_hooks();  // progress lines through sys.stdout
    sdk::set_interruption_check(check_python_signals);
  }
};

// Runs work with the GIL released and takes it back on return or when an exception passes through.
// The result is built before the GIL is back, so Result must be a plain C++ type, and work must
// not touch Python objects.
template <typename Result, typename Work>
Result without_gil(Work work) {
  tolvane::python::released_gil release;
  return work();
}

}  // namespace

PYBIND11_MODULE(tolvane_anpr_p, m) {
  m.doc() = "Model provisioning: verified model files in the local model cache.";
  python::register_error_translation();
  // Immortal: released at interpreter exit would run after finalisation.
  static auto* v17_model_error = new py::exception<sdk::V17ModelError>(m, "_V17ModelError", PyExc_ValueError);
  py::register_local_exception_translator([](std::exception_ptr pointer) {
    try {
      // An exception of another type escapes from here, and pybind11 goes on to the next
      // translator.
      if (pointer) std::rethrow_exception(pointer);
    } catch (const sdk::V17ModelError& error) {
      // The class derives from ValueError, so callers can catch either. The pointer is a static
      // local, which a lambda without captures can still use.
      PyErr_SetString(v17_model_error->ptr(), error.what());
    }
  });
  static Hooks hooks;

  m.def("download_anpr_detector_v17_model", [](const py::object& model_name) {
    const sdk::ModelName name = model_name_of(model_name);
    // The download runs inside the inner lambda without the GIL; fs_text then builds the Python
    // path with the GIL held. Capturing name by reference is fine because the call finishes before
    // name goes away.
    return python::fs_text(without_gil<std::string>([&] { return sdk::download_anpr_detector_v17_model(name); }));
  }, py::arg("model_name"));
  m.def("download_anpr_ocr_v17_model", [](const py::object& model_name) {
    const sdk::ModelName name = model_name_of(model_name);
    py::list paths;
    // The files are fetched in one call before the loop starts, and the returned vector lives
    // until the loop ends. The paths keep their order.
    for (const auto& path : without_gil<std::vector<std::string>>([&] { return sdk::download_anpr_ocr_v17_model(name); }))
      paths.append(python::fs_text(path));
    return paths;
  }, py::arg("model_name"));

  for (const char* removed : {"download_anpr_detector_model", "download_anpr_ocr_model", "download_anpr_detector_v14_model",
                              "download_anpr_ocr_v14_model", "download_anpr_ocr_v15_model",
                              "download_anpr_detector_v16_model", "download_anpr_ocr_v16_model"}) {
    // Accepting arbitrary arguments lets an old call reach the refusal whatever its signature;
    // otherwise a mismatch would raise a TypeError about arguments.
    m.def(removed, [](const py::args&, const py::kwargs&) { sdk::refuse_removed_model_entry_point(); });
  }

  m.attr("__all__") = py::make_tuple(
      "download_anpr_detector_v17_model", "download_anpr_ocr_v17_model", "download_anpr_detector_model",
      "download_anpr_ocr_model", "download_anpr_detector_v14_model", "download_anpr_ocr_v14_model",
      "download_anpr_ocr_v15_model", "download_anpr_detector_v16_model", "download_anpr_ocr_v16_model");
  // The tuple set just above is replaced by a list of the same names. The removed functions stay
  // listed, so a star import still finds them.
  m.attr("__all__") = py::list(m.attr("__all__"));

  // The vector casts to a list; the tuple around it keeps Python code from changing the choices in
  // place.
  m.attr("_V17_DETECTOR_CHOICES") = py::tuple(py::cast(sdk::v17_detector_choices()));
  m.attr("_V17_OCR_CHOICES") = py::tuple(py::cast(sdk::v17_ocr_choices()));
  // These are the default settings, so the addresses shown do not change after _use_model_store.
  const sdk::ModelStoreSettings store = sdk::default_model_store_settings();
  m.attr("_V17_BASE_URLS") = py::make_tuple(store.base_addresses[0], store.base_addresses[1]);

  m.def("_anpr_home", &sdk::anpr_home);
  m.def("_v17_model_path", &sdk::v17_model_path, py::arg("name"));
  m.def("_v17_model_matches", [](const std::string& path, const py::object& entry) {
    // The entry is read into JSON while the GIL is held, because the file check below runs without
    // it.
    const Json parsed = python::json_of(entry, python::JsonForm::AsJsonModule);
    return without_gil<bool>([&] { return sdk::v17_model_matches(path, parsed); });
  }, py::arg("path"), py::arg("entry"));
  m.def("_v17_model_choice", [](const py::object& model_name, const std::vector<std::string>& choices) {
    return sdk::v17_model_choice(model_name_of(model_name), choices);
  }, py::arg("model_name"), py::arg("choices"));
  m.def("_v17_write_atomic", [](const std::string& path, const py::bytes& data) {
    // Copies the data out of the Python object, so that the write can go on without the GIL.
    const std::string bytes = data;
    // The 0 is a placeholder that fills the int result of without_gil.
    without_gil<int>([&] { sdk::write_atomic(path, bytes); return 0; });
  }, py::arg("path"), py::arg("data"));

  // Test seam: point the model store at a loopback stand-in with its own CA; no arguments restores
  // the built-in addresses.
  m.def("_use_model_store", [](const py::object& base_addresses, const std::string& ca_file) {
    // Starts from the defaults and not from the settings in use, so base addresses from an earlier
    // call do not carry over.
    sdk::ModelStoreSettings settings = sdk::default_model_store_settings();
    if (!base_addresses.is_none()) {
      const auto bases = base_addresses.cast<std::vector<std::string>>();
      // The store works with a pair of addresses, so one or three are refused before the settings
      // are touched.
      if (bases.size() != 2) throw ValueError("two base addresses expected");
      settings.base_addresses = {bases[0], bases[1]};
    }
    settings.ca_file = ca_file;
    sdk::set_model_store_settings(settings);
  }, py::arg("base_addresses") = py::none(), py::arg("ca_file") = "");

  // Test seam: the folders searched for shipped model files (an empty list: none); None restores the
  // folders of this build or installation.
  m.def("_use_shipped_models", [](const py::object& folders) {
    if (folders.is_none()) {
      sdk::set_shipped_model_folders(std::nullopt);
      return;
    }
    std::vector<std::filesystem::path> paths;
    // Folders go through str(), so pathlib paths and plain text both work.
    for (const auto& folder : folders) paths.emplace_back(py::str(folder).cast<std::string>());
    sdk::set_shipped_model_folders(paths);
  }, py::arg("folders") = py::none());
  m.def("_shipped_model_folders", [] {
    std::vector<std::string> folders;
    for (const auto& folder : sdk::shipped_model_folders()) folders.push_back(folder.string());
    return folders;
  });

  py::class_<sdk::ProgressBar>(m, "_ProgressBar")
      .def(py::init([](std::int64_t total, const py::object&, const py::object&, const std::string& desc) {
             // unit and unit_scale are accepted but not used; total and desc alone reach the
             // native bar.
             return sdk::ProgressBar(total, desc);
           }),
           py::arg("total") = 0, py::arg("unit") = "B", py::arg("unit_scale") = true, py::arg("desc") = "")
      .def("update", &sdk::ProgressBar::update, py::arg("n"))
      .def("close", &sdk::ProgressBar::close)
      .def_property("total", &sdk::ProgressBar::total, &sdk::ProgressBar::set_total)
      .def_property("current", &sdk::ProgressBar::current, &sdk::ProgressBar::set_current)
      .def_property("desc", &sdk::ProgressBar::desc, &sdk::ProgressBar::set_desc);
}
