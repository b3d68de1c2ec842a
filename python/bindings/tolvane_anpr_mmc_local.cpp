// tolvane_anpr.tolvane_anpr_mmc_local: the on-device make/model/colour client, its model files and
// the llama-server program it runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/sha256.hpp"
#include "mmc/child_process.hpp"
#include "mmc/local_client.hpp"
#include "mmc/local_settings.hpp"
#include "mmc/mmc_record.hpp"
#include "mmc/model_files.hpp"
#include "mmc/removal.hpp"
#include "mmc/server_bin.hpp"
#include "mmc_python_forms.hpp"
#include "module_support.hpp"

namespace py = pybind11;
using tolvane::Json;
using tolvane::mmc::LocalClientOptions;
using tolvane::mmc::tl_anpr_mmc_local;
namespace forms = tolvane::python;

namespace {

// Only "ltrb" of each plate entry is read; entries must be mappings.
Json plates_for_local(const py::object& anpr_results) {
  // Testing against the abstract Mapping class admits dict and other registered mapping types, not
  // just dict itself.
  const auto abc = py::module_::import("collections.abc");
  Json plates = Json::array();
  // Works for an iterable of entries and adds one plate per entry in the same order, so position i
  // of the result belongs to entry i. None is not iterable and raises TypeError; an empty list
  // gives an empty array.
  for (const py::handle entry : anpr_results) {
    if (!py::isinstance(entry, abc.attr("Mapping"))) throw tolvane::TypeError("anpr_results entries must be mappings");
    Json plate = Json::object();
    // get returns None for a missing key, so an entry without "ltrb" and one with a None box are
    // treated alike.
    const py::object box = entry.attr("get")("ltrb");
    if (box.is_none() || !py::bool_(box)) {
      plate["ltrb"] = nullptr;  // no box (or an empty one): the whole frame is sent
    } else if (py::isinstance<py::str>(box) || py::isinstance<py::bytes>(box)) {
      // Text and bytes are iterable, so without this branch b"abcd" would be read as the numbers
      // 97, 98, 99, 100. An empty str or bytes does not get here: the test above counts it as no
      // box.
      throw tolvane::TypeError("ltrb must be a sequence of four numbers");
    } else {
      Json numbers = Json::array();
      // The numbers become floats while the GIL is held: [10, 20, 110, 50] is stored as 10.0,
      // 20.0, 110.0, 50.0 in the same order.
      for (const py::handle number : box) numbers.push_back(forms::py_float(number));
      plate["ltrb"] = std::move(numbers);
    }
    plates.push_back(std::move(plate));
  }
  return plates;
}

// Accepts an array that mat_from_array can view and that has three channels and at least one
// pixel. A grey H x W image, one with four channels or an empty array raises ValueError. The
// channel order cannot be checked, so an RGB array passes as BGR.
cv::Mat bgr_from_python(const py::object& img) {
  auto mat = forms::mat_from_array(img);
  // The test for a missing result must stay first, because the other two read the cv::Mat through
  // it.
  if (!mat || mat->channels() != 3 || mat->empty()) {
    throw tolvane::ValueError("img must be an 8-bit H x W x 3 BGR image array");
  }
  return *mat;
}

// Turns a missing result into None, so Python callers test for None and not for an empty str.
// _find_in_tree uses it for paths and _llama_asset for a file name.
py::object optional_path(const std::optional<std::string>& path) {
  if (!path) return py::none();
  return forms::fs_text(*path);
}

}  // namespace

PYBIND11_MODULE(tolvane_anpr_mmc_local, m) {
  forms::register_error_translation();
  // Registered later, so tried first: a child that outlives SIGKILL is subprocess.TimeoutExpired.
  py::register_local_exception_translator([](std::exception_ptr pointer) {
    try {
      // The exception is rethrown so that its type can be caught. One of another type leaves this
      // function again, and pybind11 then asks the next translator. The null test matters because
      // rethrowing a null pointer is undefined.
      if (pointer) std::rethrow_exception(pointer);
    } catch (const tolvane::mmc::ChildStopTimeout& error) {
      const py::object expired = py::module_::import("subprocess").attr("TimeoutExpired");
      // TimeoutExpired takes the command and the timeout, so Python code can read cmd and timeout
      // from the exception as it would after a subprocess call.
      const py::object instance = expired(error.command(), error.seconds());
      // PyErr_SetObject takes its own references, so the two local objects may be released when
      // this scope ends.
      PyErr_SetObject(expired.ptr(), instance.ptr());
    }
  });
  m.doc() = "On-device make/model/colour enrichment through a llama-server child.";

  py::class_<tl_anpr_mmc_local, std::shared_ptr<tl_anpr_mmc_local>>(m, "tl_anpr_mmc_local")
      .def(py::init([](const py::object& model_path, const py::object& mmproj_path, const py::object& server_url,
                       const py::object& server_bin, const py::object& n_gpu_layers, const py::object& ctx,
                       const py::object& host, const py::object& port, const py::object& startup_timeout,
                       const py::object& mmc_expand, const py::object& target_long,
                       const py::object& max_new_tokens, const py::object& jpeg_quality,
                       const py::object& sha256_llm, const py::object& sha256_mmproj,
                       const py::object& hf_endpoint, const py::object& allow_download) {
             // The arguments are collected into plain C++ options while the GIL is held. The four
             // set first apply in both modes, whether the client uses a given server or works from
             // model files.
             LocalClientOptions options;
             options.mmc_expand = forms::py_float(mmc_expand);
             options.target_long = forms::py_int(target_long);
             options.max_new_tokens = forms::py_int(max_new_tokens);
             options.jpeg_quality = forms::py_int(jpeg_quality);
             options.server_url = forms::optional_text(server_url, "server_url");
             // With a server_url the remaining arguments are not even converted, so a bad port or
             // startup_timeout raises nothing in that mode and the options keep their defaults.
             if (!options.server_url) {
               options.model_path = forms::optional_text(model_path, "model_path");
               options.mmproj_path = forms::optional_text(mmproj_path, "mmproj_path");
               options.server_bin = forms::optional_text(server_bin, "server_bin");
               options.n_gpu_layers = forms::py_int(n_gpu_layers);
               options.ctx = forms::py_int(ctx);
               // host goes through str(), so an ipaddress object works as well as text.
               options.host = py::str(host).cast<std::string>();
               // None leaves the port option unset by the caller; a number is converted and
               // stored.
               if (!port.is_none()) options.port = forms::py_int(port);
               options.startup_timeout = forms::py_float(startup_timeout);
               options.sha256_llm = forms::optional_text(sha256_llm, "sha256_llm");
               options.sha256_mmproj = forms::optional_text(sha256_mmproj, "sha256_mmproj");
               options.hf_endpoint = forms::optional_text(hf_endpoint, "hf_endpoint");
               // Uses Python truth, so 0 and an empty list mean no download, while a non-empty str
               // such as "no" counts as true.
               options.allow_download = py::bool_(allow_download).cast<bool>();
             }
             // Released last, once the options hold no Python objects, and kept released for the
             // whole construction so that other Python threads are not blocked by it.
             tolvane::python::released_gil unlocked;
             return std::make_shared<tl_anpr_mmc_local>(options);
           }),
           py::kw_only(), py::arg("model_path") = py::none(), py::arg("mmproj_path") = py::none(),
           py::arg("server_url") = py::none(), py::arg("server_bin") = py::none(), py::arg("n_gpu_layers") = 99,
           py::arg("ctx") = 4096, py::arg("host") = "127.0.0.1", py::arg("port") = py::none(),
           py::arg("startup_timeout") = 180.0, py::arg("mmc_expand") = 12.0, py::arg("target_long") = 1280,
           py::arg("max_new_tokens") = 160, py::arg("jpeg_quality") = 90, py::arg("sha256_llm") = py::none(),
           py::arg("sha256_mmproj") = py::none(), py::arg("hf_endpoint") = py::none(),
           py::arg("allow_download") = true)
      .def(
          "enrich",
          [](tl_anpr_mmc_local& self, const py::object& img, const py::object& anpr_results) {
            // The image is converted ahead of the plates, so a bad image is the error reported
            // when both are wrong. Both conversions read Python objects and must precede the
            // release of the GIL.
            const cv::Mat bgr = bgr_from_python(img);
            const Json plates = plates_for_local(anpr_results);
            Json reply;
            {
              tolvane::python::released_gil unlocked;
              // Works on bgr, plates and reply, which are C++ values declared outside the block.
              // reply has to outlive it, as its conversion to Python needs the GIL.
              reply = self.enrich(bgr, plates);
            }
            return forms::python_from_json(reply);
          },
          py::arg("img"), py::arg("anpr_results"))
      .def(
          "_generate",
          [](const tl_anpr_mmc_local& self, const py::object& pil_img) {
            // This path takes a Pillow image and passes RGB pixels to generate, while enrich hands
            // over BGR pixels from an array.
            const cv::Mat rgb = forms::rgb_from_pil(pil_img);
            std::pair<Json, double> answer;
            {
              tolvane::python::released_gil unlocked;
              answer = self.generate(rgb);
            }
            // Python gets a two-element tuple: the converted JSON and the float that generate
            // returned with it.
            return py::make_tuple(forms::python_from_json(answer.first), answer.second);
          },
          py::arg("pil_img"))
      .def("close", &tl_anpr_mmc_local::close, py::call_guard<tolvane::python::released_gil>())
      .def("__enter__", [](const py::object& self) { return self; })
      .def(
          "__exit__",
          [](tl_anpr_mmc_local& self, const py::object&, const py::object&, const py::object&) {
            {
              // Closing without the GIL lets other Python threads go on meanwhile; the "close"
              // method does the same through its call guard.
              tolvane::python::released_gil unlocked;
              self.close();
            }
            // False tells Python not to swallow an exception raised in the with block, so it
            // carries on to the caller after the client is closed.
            return false;
          },
          py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
      .def_property_readonly("server_url", &tl_anpr_mmc_local::server_url)
      .def_property_readonly("port",
                             [](const tl_anpr_mmc_local& self) {
                               // Raising AttributeError makes the property look absent:
                               // hasattr(client, "port") is False when the client has no port.
                               if (!self.port()) throw py::attribute_error("'tl_anpr_mmc_local' object has no attribute 'port'");
                               return *self.port();
                             })
      .def_property_readonly("_proc", [](const tl_anpr_mmc_local& self) -> py::object {
        // Python sees the process id as an int, or None without a child. It is not a
        // subprocess.Popen object, so it has no poll() or wait().
        const auto pid = self.child_pid();
        // Both branches are made py::object because the conditional operator needs one common
        // type.
        return pid ? py::object(py::int_(*pid)) : py::object(py::none());
      })
      .def_property_readonly("_owns", &tl_anpr_mmc_local::owns)
      .def_property_readonly("_prompt", &tl_anpr_mmc_local::prompt)
      .def_property_readonly("_expand10", &tl_anpr_mmc_local::expand10)
      .def_property_readonly("_target_long", &tl_anpr_mmc_local::target_long)
      .def_property_readonly("_max_tok", &tl_anpr_mmc_local::max_tokens)
      .def_property_readonly("_jpeg_q", &tl_anpr_mmc_local::jpeg_quality);

  m.def(
      "ensure_models",
      [](const py::object& hf_endpoint, const py::object& allow_download) {
        // Both arguments are turned into C++ values here because ensure_models runs without the
        // GIL.
        const auto endpoint = forms::optional_text(hf_endpoint, "hf_endpoint");
        const bool allowed = py::bool_(allow_download).cast<bool>();
        Json record;
        {
          tolvane::python::released_gil unlocked;
          record = tolvane::mmc::ensure_models(endpoint, allowed);
        }
        return forms::python_from_json(record);
      },
      py::arg("hf_endpoint") = py::none(), py::arg("allow_download") = true);
  m.def(
      "_resolve_file",
      [](const std::string& name, const py::object& sha256, const py::object& hf_endpoint, const py::object& allow) {
        const auto digest = forms::optional_text(sha256, "sha256");
        const auto endpoint = forms::optional_text(hf_endpoint, "hf_endpoint");
        const bool allowed = py::bool_(allow).cast<bool>();
        // No inner block is needed here: the C++ result is made first, then the GIL returns as
        // this object is destroyed, and pybind11 converts the result after the lambda has ended.
        tolvane::python::released_gil unlocked;
        return tolvane::mmc::resolve_file(name, digest, endpoint, allowed);
      },
      py::arg("name"), py::arg("sha256"), py::arg("hf_endpoint"), py::arg("allow_download"));
  m.def(
      "_file_ok",
      [](const py::object& path, const py::object& sha256) {
        // A None digest reaches file_ok as an absent value. The GIL stays held during the check.
        return tolvane::mmc::file_ok(forms::fs_path(path), forms::optional_text(sha256, "sha256"));
      },
      py::arg("path"), py::arg("sha256"));
  // Test seam: the remote addresses (model hub mirror, object store, llama.cpp release API and
  // downloads) pointed at a loopback stand-in; a None keeps the built-in address.
  m.def(
      "_use_remote_addresses",
      [](const py::object& hub_mirror, const py::object& object_store, const py::object& llama_releases_api,
         const py::object& llama_download) {
        // Starts from the current settings, so fields other than the four addresses, such as the
        // folders, stay as they are.
        tolvane::mmc::LocalSettings settings = tolvane::mmc::local_settings();
        // A default-constructed value supplies the built-in addresses. None therefore goes back to
        // the built-in address and not to the one in use: setting hub_mirror in one call and
        // object_store in the next resets hub_mirror.
        const tolvane::mmc::LocalSettings built_in;
        auto pick = [](const py::object& value, const std::string& fallback) {
          return value.is_none() ? fallback : py::str(value).cast<std::string>();
        };
        settings.hub_mirror = pick(hub_mirror, built_in.hub_mirror);
        settings.object_store_base = pick(object_store, built_in.object_store_base);
        settings.llama_api_latest = pick(llama_releases_api, built_in.llama_api_latest);
        settings.llama_download_base = pick(llama_download, built_in.llama_download_base);
        // The four addresses take effect together in this one call. Module attributes such as
        // _HF_MIRROR were copied at load and do not follow.
        tolvane::mmc::set_local_settings(settings);
      },
      py::arg("hub_mirror") = py::none(), py::arg("object_store") = py::none(),
      py::arg("llama_releases_api") = py::none(), py::arg("llama_download") = py::none());
  m.def("_sha256", [](const py::object& path) { return tolvane::sha256_file_hex(forms::fs_path(path)); },
        py::arg("path"));

  // One lambda serves both names below. They differ in their signature: find_server_bin may be
  // called without override, _find_server_bin may not.
  auto find = [](const py::object& override_path) {
    return tolvane::mmc::find_server_bin(forms::optional_text(override_path, "override"));
  };
  m.def("find_server_bin", find, py::arg("override") = py::none());
  m.def("_find_server_bin", find, py::arg("override"));
  m.def(
      "_server_bin_runs", [](const py::object& path) { return tolvane::mmc::server_bin_runs(forms::fs_path(path)); },
      py::arg("path"));
  m.def(
      "download_server_bin",
      [](const std::string& variant, const py::object& tag, const py::object& force) {
        // A None tag is passed on as absent, which keeps "no release chosen" apart from a given
        // text. variant is a std::string, so None is refused for it by pybind11.
        const auto release = forms::optional_text(tag, "tag");
        const bool forced = py::bool_(force).cast<bool>();
        Json record;
        {
          tolvane::python::released_gil unlocked;
          // The download runs without the GIL; record is declared outside the block so that it can
          // be converted once the GIL is back.
          record = tolvane::mmc::download_server_bin(variant, release, forced);
        }
        return forms::python_from_json(record);
      },
      py::arg("variant") = "auto", py::arg("tag") = py::none(), py::arg("force") = false);
  m.def("_os_arch", [] {
    const auto [os_name, arch] = tolvane::mmc::os_arch();
    return py::make_tuple(os_name, arch);
  });
  m.def("_gpu_present", &tolvane::mmc::gpu_present);
  m.def(
      "_llama_asset",
      [](const std::string& tag, const std::string& s, const std::string& arch, const std::string& variant) {
        const auto [name, note] = tolvane::mmc::llama_asset(tag, s, arch, variant);
        // The name may be missing and then shows as None. The note is returned in both cases, so
        // callers can unpack two values without a test.
        return py::make_tuple(optional_path(name), note);
      },
      py::arg("tag"), py::arg("s"), py::arg("arch"), py::arg("variant"));
  m.def(
      "_find_in_tree",
      [](const py::object& root, const std::string& name) {
        // None means that nothing with this name was found under root.
        return optional_path(tolvane::mmc::find_in_tree(forms::fs_path(root), name));
      },
      py::arg("root"), py::arg("name"));
  m.def("_dir_size", [](const py::object& path) { return tolvane::mmc::dir_size(forms::fs_path(path)); },
        py::arg("root"));
  m.def("_rm_path", [](const py::object& path) { return tolvane::mmc::rm_path(forms::fs_path(path)); },
        py::arg("path"));
  // Both removal functions run with the GIL held, so other Python threads wait until they finish.
  m.def("remove_server_bin", [] { return forms::python_from_json(tolvane::mmc::remove_server_bin()); });
  m.def("remove_models", [] { return forms::python_from_json(tolvane::mmc::remove_models()); });
  m.def("_free_port", &tolvane::mmc::free_port);
  m.def(
      "_extract_json",
      [](const py::object& text) {
        // None is let through and reaches extract_json as an absent text. Other values that are
        // not str are refused here.
        if (!text.is_none() && !py::isinstance<py::str>(text)) throw tolvane::TypeError("answer must be a str");
        return forms::python_from_json(tolvane::mmc::extract_json(forms::optional_text(text, "text")));
      },
      py::arg("text"));
  // The Python value is converted to JSON, mapped by to_mmc and converted back, so the caller's
  // object is not modified.
  m.def(
      "_to_mmc", [](const py::object& answer) { return forms::python_from_json(tolvane::mmc::to_mmc(forms::json_from_python(answer))); },
      py::arg("parsed"));

  // Read once at load. The attributes below are copies as Python objects, so they show the
  // settings in force at import time.
  const auto& settings = tolvane::mmc::local_settings();
  m.attr("_MODEL_DIR") = forms::fs_text(settings.model_dir);
  m.attr("_DEV_DIR") = forms::fs_text(settings.dev_dir);
  m.attr("_BIN_DIR") = forms::fs_text(settings.bin_dir);
  m.attr("_BIN_MARKER") = forms::fs_text(settings.bin_marker);
  m.attr("_LLM_FILE") = tolvane::mmc::kLlmFile;
  m.attr("_MMPROJ_FILE") = tolvane::mmc::kMmprojFile;
  m.attr("_HF_REPO") = tolvane::mmc::kHubRepo;
  m.attr("_HF_REV") = tolvane::mmc::kHubRevision;
  m.attr("_HF_MIRROR") = settings.hub_mirror;
  m.attr("_S3_BASE") = settings.object_store_base;
  m.attr("_LLAMA_API_LATEST") = settings.llama_api_latest;
  m.attr("_LLAMA_DL_BASE") = settings.llama_download_base;
  py::list fields;
  // Keeps the order of kFields, so Python code can rely on the same sequence as the C++ side.
  for (const char* field : tolvane::mmc::kFields) fields.append(field);
  m.attr("_FIELDS") = fields;
  // A star import takes the names in this list, including _dir_size and _rm_path, which it would
  // skip without the list because of their leading underscore.
  m.attr("__all__") = py::list(py::make_tuple("tl_anpr_mmc_local", "ensure_models", "find_server_bin",
                                              "download_server_bin", "remove_server_bin", "remove_models",
                                              "_dir_size", "_rm_path"));
}
