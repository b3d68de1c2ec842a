// tolvane_anpr.tolvane_anpr_mmc: the cloud make/model/colour client.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "mmc/cloud_client.hpp"
#include "mmc/frame_jpeg.hpp"
#include "mmc_python_forms.hpp"
#include "module_support.hpp"

namespace py = pybind11;
using tolvane::Json;
using tolvane::mmc::FrameImage;
using tolvane::mmc::tl_anpr_mmc;

namespace {

// Checks the type instead of converting: 5 or b"x" raises TypeError with the argument's name in
// front, as in "user_name must be a str".
std::string text_argument(const py::handle& value, const char* name) {
  if (!py::isinstance<py::str>(value)) throw tolvane::TypeError(std::string(name) + " must be a str");
  return value.cast<std::string>();
}

// The forms enrich() accepts, in the order they are recognised.
FrameImage frame_from_python(const py::object& image) {
  if (py::isinstance<py::bytes>(image) || py::isinstance<py::bytearray>(image)) {
    // The bytes are passed on still encoded; nothing here checks that they hold an image.
    return FrameImage::encoded(py::bytes(image).cast<std::string>());
  }
  if (tolvane::python::is_pil_image(image)) {
    try {
      // Pillow images are turned into RGB pixels, hence the separate rgb form; arrays further down
      // use the array form.
      return FrameImage::rgb(tolvane::python::rgb_from_pil(image));
    } catch (const std::exception&) {
      // error_already_set too: an image Pillow cannot convert cannot be prepared.
      return {};
    }
  }
  // An empty result means that the value is not a usable array, and the code falls through to the
  // default FrameImage.
  if (auto pixels = tolvane::python::mat_from_array(image)) return FrameImage::array(*pixels);
  // An unrecognised value raises nothing here. The default FrameImage goes on to the client call,
  // which decides what to do with it.
  return {};
}

// None becomes JSON null without going through the general converter. enrich puts the result to a
// truth test, while _post_mmc_anpr passes it straight on.
Json plates_from_python(const py::object& anpr_results) {
  if (anpr_results.is_none()) return Json(nullptr);
  return tolvane::python::json_from_python(anpr_results);
}

}  // namespace

PYBIND11_MODULE(tolvane_anpr_mmc, m) {
  tolvane::python::register_error_translation();
  m.doc() = "Client of the cloud make/model/colour service.";

  py::class_<tl_anpr_mmc, std::shared_ptr<tl_anpr_mmc>>(m, "tl_anpr_mmc")
      .def(py::init([](const py::object& user_name, const py::object& credential, const py::object& mmc_secret) {
             // C++ leaves the evaluation order of these arguments open, so with two wrong ones
             // either may be named in the TypeError. mmc_secret may be left out, but an explicit
             // None is refused.
             return std::make_shared<tl_anpr_mmc>(text_argument(user_name, "user_name"),
                                                  text_argument(credential, "credential"),
                                                  text_argument(mmc_secret, "mmc_secret"));
           }),
           py::arg("user_name"), py::arg("credential"), py::arg("mmc_secret") = "")
      .def(
          "enrich",
          [](tl_anpr_mmc& self, const py::object& image, const py::object& anpr_results, const py::object& timeout) {
            // The checks run from cheap to costly: timeout, plates, then image. A bad timeout is
            // reported ahead of empty results, and the image is not converted when there are no
            // plates to send.
            const std::int32_t seconds = tolvane::python::py_int32(timeout);
            const Json plates = plates_from_python(anpr_results);
            if (!tolvane::truthy(plates)) throw tolvane::ValueError("Empty ANPR results");
            const FrameImage frame = frame_from_python(image);
            Json reply;
            {
              // From here to the end of the block just C++ values are used, so other Python
              // threads can run during the request. reply is declared outside because
              // python_from_json needs the GIL back.
              tolvane::python::released_gil unlocked;
              reply = self.enrich(frame, plates, seconds);
            }
            return tolvane::python::python_from_json(reply);
          },
          py::arg("image"), py::arg("anpr_results"), py::arg("timeout") = 10)
      .def(
          "status",
          [](const tl_anpr_mmc& self, const py::object& timeout) {
            // py_int32 may raise a Python error, so the timeout is converted while the GIL is
            // still held.
            const std::int32_t seconds = tolvane::python::py_int32(timeout);
            Json report;
            {
              tolvane::python::released_gil unlocked;
              report = self.status(seconds);
            }
            return tolvane::python::python_from_json(report);
          },
          py::arg("timeout") = 10)
      .def(
          "_post_mmc_anpr",
          [](const tl_anpr_mmc& self, const py::bytes& img_bytes, const py::object& anpr_results,
             const py::object& timeout) {
            // Takes an image that is already JPEG and does not test for empty plates, unlike
            // enrich. The py::bytes parameter makes pybind11 refuse other types with a TypeError.
            const std::int32_t seconds = tolvane::python::py_int32(timeout);
            // Copies the bytes into C++ memory, so the request below can read them without the
            // GIL.
            const std::string jpeg = img_bytes;
            const Json plates = plates_from_python(anpr_results);
            Json reply;
            {
              tolvane::python::released_gil unlocked;
              reply = self.post_mmc_anpr(jpeg, plates, seconds);
            }
            return tolvane::python::python_from_json(reply);
          },
          py::arg("img_bytes"), py::arg("anpr_results"), py::arg("timeout"))
      .def(
          "_to_jpeg_bytes",
          [](const tl_anpr_mmc&, const py::object& image) {
            // Uses the same recognition as enrich, so it shows the JPEG step for the same inputs
            // without a request.
            const FrameImage frame = frame_from_python(image);
            std::string jpeg;
            {
              tolvane::python::released_gil unlocked;
              jpeg = tolvane::mmc::to_jpeg_bytes(frame);
            }
            // Wrapped in py::bytes because pybind11 decodes a returned std::string as UTF-8, and a
            // JPEG starts with the byte 0xFF, which is not valid UTF-8.
            return py::bytes(jpeg);
          },
          py::arg("image"))
      .def(
          "_jpeg_encode",
          [](const tl_anpr_mmc&, const py::object& pil_img, const py::object& quality) {
            // Encodes once at the given quality. A failed Pillow conversion raises here, whereas
            // frame_from_python turns it into an empty frame.
            const std::int32_t level = tolvane::python::py_int32(quality);
            const cv::Mat rgb = tolvane::python::rgb_from_pil(pil_img);
            return py::bytes(tolvane::mmc::jpeg_encode_rgb(rgb, level));
          },
          py::arg("pil_img"), py::arg("quality"))
      .def_property_readonly("_user", &tl_anpr_mmc::user)
      .def_property_readonly("_cred", &tl_anpr_mmc::credential)
      .def_property_readonly("_mmc_secret", &tl_anpr_mmc::mmc_secret)
      .def_property_readonly("_url", &tl_anpr_mmc::url)
      .def_property_readonly("_hdr", &tl_anpr_mmc::secret_header);

  // Test seam: point the client at a loopback stand-in; no arguments restore the built-in service.
  m.def(
      "_use_service",
      [](const py::object& endpoint, const py::object& secret_header) {
        // Starts from the built-in values on each call, so an argument left out is reset and not
        // kept. Setting the endpoint first and the header in a second call ends with the built-in
        // endpoint.
        tolvane::mmc::CloudSettings settings;
        if (!endpoint.is_none()) settings.endpoint = text_argument(endpoint, "endpoint");
        if (!secret_header.is_none()) settings.secret_header = text_argument(secret_header, "secret_header");
        tolvane::mmc::set_cloud_settings(settings);
      },
      py::arg("endpoint") = py::none(), py::arg("secret_header") = py::none());

  // The limits are copied into Python at load. Assigning to these attributes does not change what
  // the C++ code uses.
  m.attr("_JPEG_PASS_LIMIT") = tolvane::mmc::kJpegPassLimit;
  m.attr("_JPEG_MAX_SIDE") = tolvane::mmc::kJpegMaxSide;
  m.attr("_JPEG_TARGET_BYTES") = tolvane::mmc::kJpegTargetBytes;
  m.attr("_JPEG_QUALITY_HIGH") = tolvane::mmc::kJpegQualityHigh;
  m.attr("_JPEG_QUALITY_LOW") = tolvane::mmc::kJpegQualityLow;
  m.attr("__all__") = py::list(py::make_tuple("tl_anpr_mmc"));
}
