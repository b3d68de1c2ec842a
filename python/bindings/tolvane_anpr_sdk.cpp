// tolvane_anpr.tolvane_anpr_sdk: the recognition entry points for a pixel array, a Pillow image or an
// image file. Collaborators are any objects with `detector`, `predict` or `enrich`; they are adapted
// to the C++ pipeline, which runs without the GIL and takes it back only to call into Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "common/unicode_case.hpp"
#include "mmc/cloud_client.hpp"
#include "mmc/local_client.hpp"
#include "module_support.hpp"
#include "value_forms.hpp"
#include "sdk/detector.hpp"
#include "sdk/enrichment_merge.hpp"
#include "sdk/pipeline.hpp"
#include "sdk/reader.hpp"

namespace py = pybind11;
using namespace tolvane;
using sdk::RawDetection;
using sdk::RawReading;
using python::json_of;
using python::python_of;

namespace {

// --- images ------------------------------------------------------------------------------------------

// Immortal: released at interpreter exit would run after finalisation.
py::module_& numpy() {
  static auto* module = new py::module_(py::module_::import("numpy"));
  return *module;
}
// Kept for the life of the process for the same reason as numpy().
py::module_& pil_image() {
  static auto* module = new py::module_(py::module_::import("PIL.Image"));
  return *module;
}

// A cv::Mat over a NumPy array's pixels; the array is copied only when its layout cannot be shared
// (reversed or gapped columns, a type OpenCV lacks). `keep` holds what the Mat points into.
cv::Mat mat_of(const py::object& image, py::object& keep) {
  py::array array = py::isinstance<py::array>(image) ? py::reinterpret_borrow<py::array>(image)
                                                     : py::array(numpy().attr("asarray")(image));
  // Shapes such as (480, 640) and (480, 640, 3) pass; a batch of shape (1, 480, 640, 3) is
  // refused.
  if (array.ndim() != 2 && array.ndim() != 3) {
    throw ValueError("image must be a height x width or height x width x channels array");
  }
  return python::mat_view_of_array(array, keep);
}

// Image.fromarray(a), converted to "RGB" when it has another mode; no reordering of bytes.
py::object rgb_image_of(const py::object& array) {
  py::object image = pil_image().attr("fromarray")(array);
  if (py::str(image.attr("mode")).cast<std::string>() != "RGB") image = image.attr("convert")("RGB");
  return image;
}

// A decoded Pillow image as a new contiguous BGR array. An image opened from a file is loaded first:
// loading may still turn it (a TIFF orientation tag), and NumPy would take the size it had before.
py::object bgr_array_of_pil(py::object image) {
  image.attr("load")();
  // Grayscale, palette and alpha modes become three channels first. Otherwise the reversal below
  // would act on a last axis that is not R, G, B; with RGBA it would put alpha in front.
  if (py::str(image.attr("mode")).cast<std::string>() != "RGB") image = image.attr("convert")("RGB");
  py::object rgb = numpy().attr("asarray")(image, "uint8");
  // This is rgb[..., ::-1]: the last axis is reversed, so a red pixel (255, 0, 0) becomes (0, 0,
  // 255). The result is a view with a negative step, which ascontiguousarray then copies into
  // plain memory order.
  py::object reversed = rgb[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::none(), py::int_(-1)))];
  return numpy().attr("ascontiguousarray")(reversed);
}

// NumPy indexes rows first, so y comes before x and the ends are exclusive. A rectangle with x 10,
// y 20, width 100 and height 30 gives image[20:50, 10:110], with any channels kept.
py::object slice_of(const py::object& image, const cv::Rect& where) {
  return image[py::make_tuple(py::slice(where.y, where.y + where.height, 1), py::slice(where.x, where.x + where.width, 1))];
}

// --- duck typing -------------------------------------------------------------------------------------

// hasattr that lets errors other than a missing attribute through.
bool has_attribute(const py::handle& object, const char* name) {
  if (object.is_none()) return false;
  PyObject* found = PyObject_GetAttrString(object.ptr(), name);
  if (found != nullptr) {
    // The attribute's value is not needed, and PyObject_GetAttrString returned a new reference
    // that has to be dropped.
    Py_DECREF(found);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    // The pending error must be cleared before returning, or a later Python call would find it
    // still set.
    PyErr_Clear();
    return false;
  }
  throw py::error_already_set();
}

bool is_det_model(const py::object& object) { return has_attribute(object, "detector"); }
bool is_ocr_model(const py::object& object) { return has_attribute(object, "predict"); }

// Looks at the class name alone, in lower case, so an object of a class named MyReaderV14 counts.
// The answer decides whether PythonReader sends a list of crops or one image at a time.
bool is_v14_ocr(const py::object& object) {
  const std::string name = ascii_lower(py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>());
  return name.find("v14") != std::string::npos;
}

// The collaborators of one call after sorting. An absent role holds None, never a null handle,
// when it comes from resolve, so run tests each with is_none().
struct Roles {
  py::object detector, reader, image, enrichment;
};

// Sorts positional arguments by what the first two are. (detector, image, client) leaves the
// reader None; (detector, reader, image, client) is taken as it stands; (reader, image, client)
// leaves the detector None and does not use a fourth argument. An object with both `detector` and
// `predict` counts as a detector, since that test comes first.
template <typename ImageTest>
Roles resolve(const py::object& a, const py::object& b, const py::object& c, const py::object& d, ImageTest is_image) {
  if (is_det_model(a)) {
    // The test comes from the entry point: an ndarray, a Pillow image or a str. Anything else in
    // second place is taken as the reader, so (detector, None, image) also means detection without
    // reading.
    if (is_image(b)) return {a, py::none(), b, c};
    return {a, b, c, d};
  }
  if (is_ocr_model(a)) return {py::none(), a, b, c};
  throw py::type_error("First arg must be a detector or OCR model");
}

bool is_ndarray(const py::object& object) { return py::isinstance(object, numpy().attr("ndarray")); }
bool is_pil_image(const py::object& object) { return py::isinstance(object, pil_image().attr("Image")); }
// A path that is not a str, such as a pathlib.Path, is not recognised in second place. It can
// follow an explicit reader or None, where no test is made.
bool is_text(const py::object& object) { return py::isinstance<py::str>(object); }

py::tuple as_tuple(const Roles& roles) { return py::make_tuple(roles.detector, roles.reader, roles.image, roles.enrichment); }

// --- Python collaborators behind the pipeline's interfaces -------------------------------------------

RawReading reading_of(const py::handle& reading) {
  return {json_of(reading[py::int_(0)]), json_of(reading[py::int_(1)])};
}

// "bbox" wins when a detection has both keys. A dict with neither raises KeyError for "box".
py::object box_of(const py::handle& detection) {
  if (PySequence_Contains(detection.ptr(), py::str("bbox").ptr()) == 1) return detection[py::str("bbox")];
  // PySequence_Contains returns -1 on failure, which the test above treats like "not found". The
  // pending error is raised here before "box" is tried.
  if (PyErr_Occurred()) throw py::error_already_set();
  return detection[py::str("box")];
}

// Lets the pipeline call any Python object with a `detector` method. The cv::Mat it is offered is
// ignored: the Python side gets the image object given at construction, so no conversion back is
// needed.
class PythonDetector : public sdk::PipelineDetector {
 public:
  PythonDetector(py::object detector, py::object image) : detector_(std::move(detector)), image_(std::move(image)) {}
  std::vector<RawDetection> detect(const cv::Mat&) override {
    // The pipeline calls in without the GIL, so it is taken before any Python object is touched.
    // Being declared first, it is released last, after the Python locals below have dropped their
    // references. The other adapters here follow the same order.
    py::gil_scoped_acquire gil;
    py::object found = detector_.attr("detector")(image_);
    std::vector<RawDetection> detections;
    for (const auto& detection : found) {
      // The box may be any iterable of four values, such as a tuple or an array row. Three values
      // give "not enough values to unpack (expected 4, got 3)", the text Python's own unpacking
      // uses.
      py::list box = py::list(box_of(detection));
      if (box.size() != 4) {
        throw py::value_error(box.size() > 4 ? "too many values to unpack (expected 4)"
                                             : "not enough values to unpack (expected 4, got " +
                                                   std::to_string(box.size()) + ")");
      }
      RawDetection raw;
      // Goes through Python's float(), so NumPy scalars and integers are accepted as coordinates.
      for (std::size_t i = 0; i < 4; ++i) raw.box[i] = py::float_(box[i]).cast<double>();
      raw.score = py::float_(detection[py::str("score")]).cast<double>();
      detections.push_back(raw);
    }
    return detections;
  }

 private:
  py::object detector_, image_;
};

// Drives any Python object with a `predict` method in one of two ways. A class with "v14" in its
// name gets a list of array crops in one call; any other gets one Pillow image per call. Like
// PythonDetector it crops from its own image object and ignores the Mats.
class PythonReader : public sdk::PipelineReader {
 public:
  PythonReader(py::object reader, py::object image) : reader_(std::move(reader)), image_(std::move(image)) {
    // Settled once, at construction, while run still holds the GIL; reads_batches() can then
    // answer without it.
    batches_ = is_v14_ocr(reader_);
  }
  bool reads_batches() const override { return batches_; }

  RawReading read_plate(const cv::Mat&, const cv::Rect& where, double& seconds) override {
    py::gil_scoped_acquire gil;
    py::object image = rgb_image_of(slice_of(image_, where));
    // The clock starts after the crop has been cut and converted, so `seconds` covers the predict
    // call alone.
    const double start = sdk::wall_clock_seconds();
    py::object reading = reader_.attr("predict")(image);
    seconds = sdk::wall_clock_seconds() - start;
    return reading_of(reading);
  }

  std::vector<RawReading> read_batch(const std::vector<cv::Mat>&, const std::vector<cv::Rect>& where,
                                     double& seconds) override {
    py::gil_scoped_acquire gil;
    py::list crops;
    // The crops are array slices in the order of `where`, with no Pillow conversion, and the
    // readings are returned in the order predict gave them.
    for (const cv::Rect& place : where) crops.append(slice_of(image_, place));
    const double start = sdk::wall_clock_seconds();
    py::object readings = reader_.attr("predict")(crops);
    seconds = sdk::wall_clock_seconds() - start;
    std::vector<RawReading> raw;
    for (const auto& reading : readings) raw.push_back(reading_of(reading));
    return raw;
  }

  // Reads the full image as if it were one plate crop. A batching reader gets a list of one and
  // may return several readings; any other gives exactly one.
  std::vector<RawReading> read_whole(const cv::Mat&, double& seconds) override {
    py::gil_scoped_acquire gil;
    const double start = sdk::wall_clock_seconds();
    if (batches_) {
      py::list one;
      one.append(image_);
      py::object readings = reader_.attr("predict")(one);
      seconds = sdk::wall_clock_seconds() - start;
      std::vector<RawReading> raw;
      for (const auto& reading : readings) raw.push_back(reading_of(reading));
      return raw;
    }
    // The conversion to a Pillow image runs after the clock has started, so the time reported here
    // includes it, unlike in read_plate.
    py::object reading = reader_.attr("predict")(rgb_image_of(image_));
    seconds = sdk::wall_clock_seconds() - start;
    return {reading_of(reading)};
  }

 private:
  py::object reader_, image_;
  bool batches_ = false;
};

// Hands the results to a Python client as Python objects and converts its answer back to JSON.
// Like the other adapters it passes on the image object it was built with, not the Mat.
class PythonEnrichment : public sdk::EnrichmentApi {
 public:
  PythonEnrichment(py::object client, py::object image) : client_(std::move(client)), image_(std::move(image)) {}
  Json enrich(const cv::Mat&, const Json& anpr_results) override {
    py::gil_scoped_acquire gil;
    try {
      return json_of(client_.attr("enrich")(image_, python_of(anpr_results)));
    } catch (py::error_already_set& error) {
      // Ordinary errors become "mmc_error" texts; an interruption or exit request must reach the caller.
      if (!error.matches(PyExc_Exception)) throw sdk::PassThroughError(std::current_exception());
      // Type name and text are copied into C++ strings while the GIL is held, so the new error
      // carries no Python object. A ValueError("no plate") travels as kind "ValueError" and
      // message "no plate".
      const std::string kind = py::str(error.type().attr("__name__"));
      const std::string message = py::str(error.value());
      throw sdk::ForeignError(kind, message);
    }
  }

 private:
  py::object client_, image_;
};

// The C++ object behind one of our own classes, so the run calls it without Python in between. A
// Python subclass (which may override the method) is used through Python like any other object.
template <typename T>
std::shared_ptr<T> our_own(const py::object& object) {
  // A null result is no error: it tells the caller to go through Python instead.
  const py::handle type = py::type::handle_of(object);
  if (!py::hasattr(type, "__module__")) return nullptr;
  const std::string module = py::str(type.attr("__module__"));
  // rfind with position 0 tests for a prefix. "tolvane_anpr.tolvane_anpr_r_v17" passes; a subclass
  // defined in "myapp.readers" carries that module name and does not.
  if (module.rfind("tolvane_anpr.", 0) != 0) return nullptr;
  try {
    return object.cast<std::shared_ptr<T>>();
  } catch (const py::cast_error&) {
    // One of our classes, but not the type asked for. native_enrichment relies on this to try the
    // local client after the cloud client.
    return nullptr;
  }
}

std::shared_ptr<sdk::EnrichmentApi> native_enrichment(const py::object& object) {
  if (auto cloud = our_own<mmc::tl_anpr_mmc>(object)) return cloud;
  if (auto local = our_own<mmc::tl_anpr_mmc_local>(object)) return local;
  return nullptr;
}

// Our own detector and reader behind the pipeline's interfaces, holding the Python object's C++ part.
template <typename Native, typename Adapter>
class Owned : public Adapter {
 public:
  // The base is built before the member, so *native is read before the pointer is moved from. The
  // member then shares ownership, which keeps the C++ object alive as long as the adapter even if
  // Python drops its own reference.
  explicit Owned(std::shared_ptr<Native> native) : Adapter(*native), native_(std::move(native)) {}

 private:
  std::shared_ptr<Native> native_;
};

std::unique_ptr<sdk::PipelineDetector> detector_for(const py::object& object, const py::object& image) {
  if (object.is_none()) return nullptr;
  if (auto native = our_own<sdk::tl_anpr_detector_v17_base>(object)) {
    return std::make_unique<Owned<sdk::tl_anpr_detector_v17_base, sdk::NativeDetector>>(std::move(native));
  }
  return std::make_unique<PythonDetector>(object, image);
}

std::unique_ptr<sdk::PipelineReader> reader_for(const py::object& object, const py::object& image) {
  if (object.is_none()) return nullptr;
  // A class with "v14" in its name always goes to PythonReader, which then works in batches, even
  // when it is one of our own.
  if (!is_v14_ocr(object)) {
    if (auto native = our_own<sdk::tl_anpr_ocr_v17_base>(object)) {
      return std::make_unique<Owned<sdk::tl_anpr_ocr_v17_base, sdk::NativeReader>>(std::move(native));
    }
  }
  return std::make_unique<PythonReader>(object, image);
}

// Runs the pipeline for sorted roles and a prepared image array, without the GIL.
py::object run(const Roles& roles) {
  // Declared before the Mat so that the memory the Mat points into outlives it.
  py::object keep;
  // No image is no pixels: a detector finds nothing in it.
  const cv::Mat image = roles.image.is_none() ? cv::Mat() : mat_of(roles.image, keep);
  const auto detector = detector_for(roles.detector, roles.image);
  const auto reader = reader_for(roles.reader, roles.image);
  std::shared_ptr<sdk::EnrichmentApi> enrichment;
  if (!roles.enrichment.is_none()) {
    enrichment = native_enrichment(roles.enrichment);
    if (!enrichment) enrichment = std::make_shared<PythonEnrichment>(roles.enrichment, roles.image);
  }
  Json output;
  try {
    // Lives inside the try block, so unwinding takes the GIL back before the handler below raises
    // the original Python exception again.
    tolvane::python::released_gil release;
    output = sdk::run_pipeline(detector.get(), reader.get(), image, enrichment.get());
  } catch (const sdk::PassThroughError& interruption) {
    interruption.rethrow_original();
  }
  return python_of(output);
}

// A missing file, an unknown format and broken pixel data all end in the same ValueError. An
// interrupt or exit request is not an ordinary Exception and passes through.
py::object load_image_file(const py::object& path) {
  try {
    py::object image = pil_image().attr("open")(path);
    py::object converted;
    try {
      // Pillow's open reads little more than the header; the pixels are decoded here, so a
      // truncated file usually fails at this step. The converted image has its own pixels, so the
      // file can be closed before they are used.
      converted = image.attr("convert")("RGB");
    } catch (py::error_already_set&) {
      image.attr("close")();  // a truncated or broken file is not left open
      throw;
    }
    image.attr("close")();
    return bgr_array_of_pil(converted);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
  }
  throw py::value_error("Failed to load image");
}

}  // namespace

PYBIND11_MODULE(tolvane_anpr_sdk, m) {
  m.doc() = "Recognition entry points: plate readings of a pixel array, a Pillow image or an image file.";
  python::register_error_translation();
  // Filling both caches at load makes a missing NumPy or Pillow fail the import of this module,
  // not the first recognition call.
  numpy();
  pil_image();
  py::module_::import("time");

  // The three entry points share resolve and run and differ in the image test and in how the image
  // becomes a BGR array. The double argument names reflect that a position's meaning depends on
  // what was passed before it. Here the image is used as given, and a missing one stays None.
  m.def("tolvane_anpr_from_cv2",
        [](const py::object& a, const py::object& b, const py::object& c, const py::object& d) {
          const tolvane::python::call_under_way call;
          return run(resolve(a, b, c, d, is_ndarray));
        },
        py::arg("anpr_d_or_ocr"), py::arg("anpr_r_or_img") = py::none(), py::arg("img_or_mmc") = py::none(),
        py::arg("mmc") = py::none());
  m.def("tolvane_anpr_from_pil",
        [](const py::object& a, const py::object& b, const py::object& c, const py::object& d) {
          const tolvane::python::call_under_way call;
          Roles roles = resolve(a, b, c, d, is_pil_image);
          // Sorting has to come first, because until then it is not known which argument is the
          // image. From here on every collaborator sees the same BGR array, not the Pillow image.
          roles.image = bgr_array_of_pil(roles.image);
          return run(roles);
        },
        py::arg("anpr_d_or_ocr"), py::arg("anpr_r_or_img") = py::none(), py::arg("img_or_mmc") = py::none(),
        py::arg("mmc") = py::none());
  m.def("tolvane_anpr_from_image_file",
        [](const py::object& a, const py::object& b, const py::object& c, const py::object& d) {
          const tolvane::python::call_under_way call;
          Roles roles = resolve(a, b, c, d, is_text);
          // Until this line the image role holds the path; run must get pixels.
          roles.image = load_image_file(roles.image);
          return run(roles);
        },
        py::arg("anpr_d_or_ocr"), py::arg("anpr_r_or_path") = py::none(), py::arg("path_or_mmc") = py::none(),
        py::arg("mmc") = py::none());

  m.def("_is_det_model", &is_det_model, py::arg("obj"));
  m.def("_is_ocr_model", &is_ocr_model, py::arg("obj"));
  m.def("_is_v14_ocr", &is_v14_ocr, py::arg("obj"));
  m.def("_get_box", [](const py::object& d) { return box_of(d); }, py::arg("d"));
  // The three _resolve_args functions return (detector, reader, image, client) without running
  // anything, each with the image test of its entry point.
  m.def("_resolve_args_cv2", [](py::object a, py::object b, py::object c, py::object d) {
    return as_tuple(resolve(a, b, c, d, is_ndarray));
  });
  m.def("_resolve_args_pil", [](py::object a, py::object b, py::object c, py::object d) {
    return as_tuple(resolve(a, b, c, d, is_pil_image));
  });
  m.def("_resolve_args_file", [](py::object a, py::object b, py::object c, py::object d) {
    return as_tuple(resolve(a, b, c, d, is_text));
  });
  // Takes roles that are already sorted and does no loading, so `img` must be None or something
  // NumPy can view as an array.
  m.def("_run_pipeline", [](py::object anpr_d, py::object anpr_r, py::object img, py::object mmc) {
    const tolvane::python::call_under_way call;
    return run(Roles{anpr_d, anpr_r, img, mmc});
  }, py::arg("anpr_d"), py::arg("anpr_r"), py::arg("img"), py::arg("mmc"));

  m.def("_enrich_mmc", [](const py::object& mmc_client, const py::object& img, py::list results, py::dict output) {
    py::object keep;
    const cv::Mat image = mat_of(img, keep);
    Json merged = json_of(output);
    // The rows passed as `results` replace whatever `output` holds under that key, so the client
    // works on the caller's current rows.
    merged["results"] = json_of(results);
    const auto client = [&]() -> std::shared_ptr<sdk::EnrichmentApi> {
      if (auto native = native_enrichment(mmc_client)) return native;
      return std::make_shared<PythonEnrichment>(mmc_client, img);
    }();
    try {
      tolvane::python::released_gil release;
      sdk::enrich_results(*client, image, merged);
    } catch (const sdk::PassThroughError& interruption) {
      interruption.rethrow_original();
    }
    // In place, as the caller's rows and output are the ones it returns.
    const Json& rows = merged["results"];
    // Stops at the shorter of the two lists: two rows and three returned ones update two, and the
    // list itself never grows.
    for (std::size_t i = 0; i < rows.size() && i < results.size(); ++i) {
      py::object row = results[i];
      // Clearing first drops keys that the enriched row no longer has, while the dict object stays
      // the one the caller holds.
      row.attr("clear")();
      row.attr("update")(python_of(rows[i]));
    }
    for (const auto& [key, value] : merged.items()) {
      // "results" is skipped because its rows were updated above, and assigning it would swap the
      // caller's list for a new one. Other keys are set or overwritten; none is removed from
      // `output`.
      if (key != "results") output[py::str(key)] = python_of(value);
    }
  }, py::arg("mmc_client"), py::arg("img"), py::arg("results"), py::arg("output"));

  m.attr("__all__") = py::make_tuple("tolvane_anpr_from_cv2", "tolvane_anpr_from_pil", "tolvane_anpr_from_image_file");
  m.attr("__all__") = py::list(m.attr("__all__"));
}
