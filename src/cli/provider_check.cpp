// The checks run after the runtime package changed: each starts a fresh child interpreter, so what
// the tool reports is what a new process of that interpreter gets.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/gpu_setup.hpp"
#include "cli/python_env.hpp"
#include "common/pyform.hpp"

namespace tolvane::cli {

namespace {

// Asks the interpreter about its ONNX Runtime with short scripts and turns their output into
// messages. import_ok goes by the child's exit status. verify_provider reads the provider list
// from a marker line, so other text in the output does not matter, and for a CUDA target starts a
// second child to learn whether CUDA can start. It returns nothing, so a missing provider is
// reported to the user but not to the caller.
const char* const kImportScript = "import onnxruntime as o; assert o.__version__; print(o.__version__)";
const char* const kProvidersScript =
    "import json, onnxruntime as o; print('PROVIDERS_JSON:' + json.dumps(o.get_available_providers()))";
const char* const kCudaScript =
    "import json; from tolvane_anpr.utils import cuda_runtime_problem; "
    "print('CUDA_PROBLEM:' + json.dumps(cuda_runtime_problem()))";

// A trailing newline yields a last empty line and empty text yields one empty line; neither
// matches a marker. A carriage return at a line's end is dropped, so "a\r\nb" gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The value of the last marker line. A marker whose text is not JSON is an error of the check itself
// and leaves the command with it.
std::optional<Json> last_marker(const std::string& out, const std::string& marker) {
  std::optional<Json> value;
  for (const auto& line : lines_of(out)) {
    // rfind with position 0 tests only the start of the line. Each match is parsed, so an earlier
    // marker line with broken JSON throws even if a later one is good.
    if (line.rfind(marker, 0) == 0) value = json_loads(line.substr(marker.size()));
  }
  return value;
}

// Gives the full list or nothing: a missing marker, a value that is no array or a single non-text
// item all yield an empty list, so the caller needs one test.
std::vector<std::string> provider_list(const std::string& out) {
  std::optional<Json> value = last_marker(out, "PROVIDERS_JSON:");
  std::vector<std::string> providers;
  if (!value || !value->is_array()) return providers;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    providers.push_back(item.get<std::string>());
  }
  return providers;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text;
}

}  // namespace

bool import_ok() {
  // The script also reads __version__, because Python imports a leftover folder without the
  // package's files as an empty namespace package, and a bare import would then succeed.
  ChildResult child = run_python({"-c", kImportScript});
  if (child.status != 0) {
    std::string text = py_strip(child.err);
    if (text.empty()) text = py_strip(child.out);
    if (!text.empty()) print_line("  ✗ " + first_code_points(last_line(text), 160));
    return false;
  }
  print_line("  ✓ onnxruntime " + py_strip(child.out) + " imports OK");
  return true;
}

void verify_provider(const std::string& target) {
  print_line();
  print_line("🔍 Verifying...");
  // The exit status is not needed: a child that fails before printing leaves no marker, which
  // gives an empty list.
  ChildResult child = run_python({"-c", kProvidersScript});
  std::vector<std::string> providers = provider_list(child.out);
  if (providers.empty()) {
    print_line("✗ Cannot read providers after install");
    std::string err = py_strip(child.err);
    if (!err.empty()) print_line("   " + first_code_points(last_line(err), 160));
    return;
  }
  const bool cuda_target = target == "cuda" || target == "gpu";
  const std::string expected = cuda_target            ? "CUDAExecutionProvider"
                               : target == "directml" ? "DmlExecutionProvider"
                                                      : "CPUExecutionProvider";
  const bool listed = std::find(providers.begin(), providers.end(), expected) != providers.end();
  // Null is not truthy, so targets other than CUDA go straight to the success branch once their
  // provider is listed.
  Json problem = nullptr;
  if (cuda_target && listed) {
    // A listed provider only shows that the package was built with it; whether its libraries load
    // is a separate question, put to another child.
    ChildResult check = run_python({"-c", kCudaScript});
    // Stands unless the child answers, so a script that fails counts as a problem. An answer of
    // null replaces it and means that CUDA starts.
    problem = "could not check whether CUDA starts";
    std::optional<Json> answer = last_marker(check.out, "CUDA_PROBLEM:");
    if (answer) problem = *answer;
  }
  if (listed && truthy(problem)) {
    print_line("⚠️  onnxruntime-gpu is installed, but CUDA cannot start:");
    print_line("   " + first_code_points(py_str(problem), 200));
    print_line("   Models would run on the CPU. Possible causes:");
    print_line("   • the NVIDIA libraries are missing: pip install 'onnxruntime-gpu[cuda,cudnn]'");
    print_line("   • the NVIDIA driver is older than this onnxruntime-gpu needs (check: nvidia-smi)");
  } else if (listed) {
    print_line("✅ " + expected + " is available!");
    print_line("   Providers: " + joined(providers));
    if (cuda_target) print_line("   GPU ready: onnxruntime starts CUDA");
  } else {
    print_line("⚠️  " + expected + " not found in providers: " + joined(providers));
    if (cuda_target) {
      print_line("   Possible causes:");
      print_line("   • onnxruntime-gpu is not installed: pip install 'onnxruntime-gpu[cuda,cudnn]'");
      print_line("   • the NVIDIA driver is missing or too old");
      print_line("   Check: nvidia-smi");
    }
  }
  // "gpu" is only another name for the setup target; the hint uses "cuda", the value that
  // --backend lists. The hint is printed whether or not the provider was found.
  const std::string hint = cuda_target ? "cuda" : target;
  print_line();
  print_line("✅ Done. Use --backend " + hint + " to enable:");
  print_line("   tl-anpr photo.jpg --backend " + hint);
  print_line("   tl-anpr server start  (set backend in server_config.yaml)");
}

}  // namespace tolvane::cli
