// `tl-anpr gpu-setup`: install the new variant, check that it imports, and only then remove the
// variants that would hide its provider; a new variant that does not import is rolled back to what
// was installed before.
#include "cli/gpu_setup.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/python_env.hpp"
#include "common/errors.hpp"
#include "common/onnx_runtime.hpp"
#include "common/pyform.hpp"

namespace tolvane::cli {

namespace {

// Switches the interpreter's ONNX Runtime package in an order that delays every removal until the
// new package has imported. cmd_gpu_setup first refuses targets the host cannot run, then lists
// the installed distributions through a child interpreter and derives from them the package to
// install and the variants that conflict with it. If the import check fails,
// restore_previous_runtime works from the version map taken before the install. After conflicting
// variants are removed the package is installed once more, because the variants share files.
const char* const kSurveyScript =
    "import json, importlib.metadata as m; "
    "print('DISTRIBUTIONS_JSON:' + json.dumps([[d.metadata['Name'] or '', d.version or ''] "
    "for d in m.distributions()]))";

// Names are compared with the lower-cased survey result. Another package whose name begins with
// onnxruntime is shown as installed but is not treated as a conflict.
const std::vector<std::string> kVariants = {"onnxruntime", "onnxruntime-gpu", "onnxruntime-directml"};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Every installed distribution of the interpreter, lower-cased name -> version.
std::vector<std::pair<std::string, std::string>> installed_distributions() {
  ChildResult child = run_python({"-c", kSurveyScript});
  const std::string marker = "DISTRIBUTIONS_JSON:";
  // The last marker counts, so anything the child printed before it does no harm. json.dumps
  // writes one line, so the next newline ends the list.
  std::size_t at = child.out.rfind(marker);
  if (child.status == 0 && at != std::string::npos) {
    std::size_t end = child.out.find('\n', at);
    try {
      // The marker is 19 characters long: found at 0 with a newline at 40, the text starts at 19
      // and runs for 21 characters. Without a newline the rest of the output is taken.
      Json list = json_loads(child.out.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size()));
      std::vector<std::pair<std::string, std::string>> found;
      for (const auto& item : list) found.emplace_back(lower(item.at(0).get<std::string>()), item.at(1).get<std::string>());
      return found;
    } catch (const std::exception&) {
    }
  }
  // Reached when the child failed, the marker is missing or the list could not be read. Throwing
  // keeps these cases apart from an interpreter with no packages, which would look like a fresh
  // install.
  std::string reason = py_strip(child.err).empty() ? py_strip(child.out) : py_strip(child.err);
  throw RuntimeError("could not list the packages of " + python_executable() +
                     (reason.empty() ? std::string() : ": " + first_code_points(last_line(reason), 160)));
}

// Only pairs that include the CPU package give a text, and the onnxruntime-gpu pair wins when all
// three are present. The text is for display; cmd_gpu_setup works out what to remove by itself.
std::string conflict_warning(const std::set<std::string>& names) {
  if (names.count("onnxruntime") && names.count("onnxruntime-gpu"))
    return "Both onnxruntime (CPU) and onnxruntime-gpu are installed — GPU provider may be hidden";
  if (names.count("onnxruntime") && names.count("onnxruntime-directml"))
    return "Both onnxruntime (CPU) and onnxruntime-directml are installed — DirectML provider may be hidden";
  return "";
}

// Puts back what was there after a new variant failed to import, and says truthfully whether that
// worked: the same package at the version installed before, else the CPU runtime (at the version
// installed before, else this build's); afterwards a runtime imports or the user is told that none is left.
void restore_previous_runtime(const std::string& package, const std::string& pin,
                              const std::map<std::string, std::string>& before) {
  if (package == "onnxruntime") {
    // The CPU variant itself does not import: removing it would leave no runtime at all.
    print_line("   onnxruntime was installed but does not import; it was left in place.");
    print_line("   Fix with: pip install --force-reinstall onnxruntime==" + pin);
    return;
  }
  // A previous version equal to the pin is skipped, since it is the one that just failed: with pin
  // 1.31.1 and 1.31.1 installed before, control goes straight to the CPU fallback. So does a
  // reinstall that fails or does not import.
  if (auto previous = before.find(package); previous != before.end() && previous->second != pin) {
    print_line("   Rolling back: reinstalling " + package + " " + previous->second + ", the version installed before...");
    if (pip_run({"install", "--force-reinstall", package + "==" + previous->second}) && import_ok()) return;
  }
  auto cpu = before.find("onnxruntime");
  // The survey writes an empty version when the metadata has none; the pin then stands in, because
  // "onnxruntime==" alone is no valid requirement.
  const std::string cpu_version = cpu != before.end() && !cpu->second.empty() ? cpu->second : pin;
  print_line("   Rolling back: removing " + package + " and reinstalling onnxruntime CPU...");
  pip_run({"uninstall", package, "-y"});
  // Removing the package deletes files it shares with an installed onnxruntime: force them back.
  if (pip_run({"install", "--force-reinstall", "onnxruntime==" + cpu_version}) && import_ok()) return;
  print_line();
  print_line("✗ Rollback incomplete: onnxruntime (CPU) could not be reinstalled — no working ONNX Runtime is installed now.");
  print_line("   Fix with: pip install --force-reinstall onnxruntime==" + cpu_version);
}

// The package serves the interpreter; tl-anpr runs on its own runtime library, which uses provider
// libraries only when they lie beside it. Say so when that runtime lacks the target's provider.
void note_own_runtime(const std::string& target, const std::string& pin) {
  if (target == "cpu") return;
  // Both "cuda" and "gpu" take the CUDA name. The list compared below comes from the runtime
  // inside this process, not from the Python package.
  const std::string expected = target == "directml" ? "DmlExecutionProvider" : "CUDAExecutionProvider";
  const auto providers = ort::runtime_available_providers();
  if (std::find(providers.begin(), providers.end(), expected) != providers.end()) return;
  print_line();
  print_line("⚠️  tl-anpr itself runs on its own ONNX Runtime " + pin + ", which offers no " + expected + ".");
  print_line("   To run tl-anpr on the GPU, build it against the GPU SDK of ONNX Runtime " + pin +
             " (README, section GPU).");
}

}  // namespace

// The first matching rule refuses, and a combination that no rule names is accepted, such as cuda
// on Linux x86_64 or cpu on any system. The system name must be spelled as uname gives it.
std::pair<bool, std::string> gpu_target_supported(const std::string& target, const std::string& system,
                                                  const std::string& machine) {
  const bool cuda = target == "cuda" || target == "gpu";
  if (cuda && system == "Darwin")
    return {false,
            "onnxruntime-gpu (CUDA) is not available on macOS. Apple Silicon/Intel Macs use CPU inference. "
            "Run: tl-anpr gpu-setup cpu"};
  if (cuda && system == "Linux" && (machine == "aarch64" || machine == "arm64"))
    return {false,
            "onnxruntime-gpu CUDA wheels are x86_64-only. ARM64 Linux must use CPU inference. "
            "Run: tl-anpr gpu-setup cpu"};
  if (target == "directml" && system != "Windows")
    return {false, "onnxruntime-directml is Windows-only (detected: " + system + "). Run: tl-anpr gpu-setup cpu or cuda."};
  return {true, ""};
}

// Asks the loaded runtime library itself, so the pin follows the library in use rather than the
// headers compiled against.
std::string build_onnxruntime_version() { return OrtGetApiBase()->GetVersionString(); }

// Returns false for an unsupported host, a failed install, a failed import or a failed repair
// after removal. A variant that cannot be uninstalled or a provider that is not listed is only
// reported. An unreadable package list leaves as a RuntimeError before anything is changed.
bool cmd_gpu_setup(const ArgRecord& args) {
  const std::string target = args.contains("gpu_target") && args["gpu_target"].is_string()
                                 ? args["gpu_target"].get<std::string>()
                                 : "cuda";
  print_line();
  print_line("Tolvane ANPR — GPU Setup (" + target + ")");
  print_line(std::string(50, '='));

  struct utsname host {};
  ::uname(&host);
  auto [supported, reason] = gpu_target_supported(target, host.sysname, lower(host.machine));
  if (!supported) {
    print_line();
    print_line("✗ " + reason);
    return false;
  }

  const auto distributions = installed_distributions();
  std::set<std::string> names;
  for (const auto& entry : distributions) names.insert(entry.first);
  const std::string warning = conflict_warning(names);
  if (!warning.empty()) {
    print_line();
    print_line("⚠️  " + warning);
  }
  // Taken once, before any change: it decides the conflicts, the choice between install and
  // reinstall, and what a rollback puts back. For a name listed twice the first version is kept.
  std::map<std::string, std::string> runtimes;
  for (const auto& [name, version] : distributions)
    if (name.rfind("onnxruntime", 0) == 0 && !runtimes.count(name)) runtimes[name] = version;
  if (!runtimes.empty()) {
    print_line();
    print_line("📦 Currently installed:");
    for (const auto& [name, version] : runtimes) print_line("   " + name + " " + version);
  }

  // The package is pinned to the runtime version this build runs on, so its provider libraries
  // are the ones this build's runtime was made for.
  const std::string pin = build_onnxruntime_version();
  const std::string package = target == "cuda" || target == "gpu" ? "onnxruntime-gpu"
                              : target == "directml"               ? "onnxruntime-directml"
                                                                   : "onnxruntime";
  const std::string extras = package == "onnxruntime-gpu" ? "[cuda,cudnn]" : "";
  // With pin 1.31.1, cuda gives "onnxruntime-gpu[cuda,cudnn]==1.31.1" and cpu gives
  // "onnxruntime==1.31.1".
  const std::string requirement = package + extras + "==" + pin;
  // For cuda with both onnxruntime and onnxruntime-gpu present, this holds onnxruntime alone while
  // installed is true, so the package is reinstalled and the CPU variant removed afterwards.
  std::vector<std::string> conflicts;
  for (const auto& variant : kVariants)
    if (variant != package && runtimes.count(variant)) conflicts.push_back(variant);
  const bool installed = runtimes.count(package) > 0;

  // The right version beside a conflicting variant still takes the full route. Testing installed
  // first also keeps runtimes[package] from adding an empty entry to the map.
  if (conflicts.empty() && installed && runtimes[package] == pin) {
    print_line();
    print_line("✅ " + package + " " + runtimes[package] + " already installed, no conflicts.");
    if (!extras.empty()) {
      print_line("   Making sure the NVIDIA CUDA libraries are there too...");
      // Without --force-reinstall pip leaves satisfied packages alone and adds what the extras
      // lack. The result is not tested here; verify_provider below reports whether CUDA starts.
      pip_run({"install", requirement});
    }
    verify_provider(target);
    note_own_runtime(target, pin);
    return true;
  }

  print_line();
  print_line("🔧 Setting up " + target + " backend...");
  print_line("   (install new → verify → remove old; the new package is rolled back when it does not import)");

  print_line();
  print_line(std::string("  Step 1: ") + (installed ? "Reinstalling" : "Installing") + " " + package + "...");
  // A plain install does nothing when the pinned version is already recorded, even if another
  // variant has overwritten its files, so an installed package is forced.
  const bool step1 = installed ? pip_run({"install", "--force-reinstall", requirement}) : pip_run({"install", requirement});
  if (!step1) {
    print_line();
    print_line("✗ Failed to install " + package + ".");
    print_line("   Environment UNCHANGED — your previous setup still works.");
    print_line("   Manual retry: pip install " + package + "==" + pin);
    return false;
  }

  print_line();
  print_line("  Step 2: Verifying " + package + " import...");
  // The conflicting variants are still installed at this point, so a failure here can be undone
  // without having lost them.
  ChildResult imported = run_python({"-c", "import onnxruntime; print(onnxruntime.__version__)"});
  if (imported.status != 0) {
    print_line("  ✗ onnxruntime import failed after install:");
    print_line("    " + first_code_points(py_strip(imported.err), 200));
    restore_previous_runtime(package, pin, runtimes);
    return false;
  }
  print_line("  ✓ onnxruntime " + py_strip(imported.out) + " imports OK");

  if (!conflicts.empty()) {
    print_line();
    print_line("  Step 3: Removing conflicting packages...");
    // A failed uninstall does not end the loop: the other variants are still tried and the shared
    // files are still restored.
    for (const auto& name : conflicts) {
      print_line("  Uninstalling " + name + "...");
      if (!pip_run({"uninstall", name, "-y"})) {
        print_line("  ⚠️  Could not uninstall " + name + " — but " + package + " is installed and works.");
        print_line("     You may see provider conflicts. Run manually: pip uninstall " + name + " -y");
      }
    }
    print_line();
    print_line("  Step 3b: Restoring " + package + " files shared with the removed package...");
    // Step 1 already installed the dependencies and extras, so only the package's own files are
    // written again.
    if (!pip_run({"install", "--force-reinstall", "--no-deps", package + "==" + pin})) {
      print_line();
      print_line("✗ Could not reinstall " + package + " after removing the old package.");
      print_line("   onnxruntime is very likely broken right now. Fix with:");
      print_line("     pip install --force-reinstall " + package + "==" + pin);
      return false;
    }
    // The import in Step 2 no longer proves anything, as files have been removed and rewritten
    // since.
    if (!import_ok()) {
      print_line();
      print_line("✗ onnxruntime still does not import cleanly.");
      print_line("   Fix with: pip install --force-reinstall " + package + "==" + pin);
      return false;
    }
  }

  verify_provider(target);
  note_own_runtime(target, pin);
  return true;
}

}  // namespace tolvane::cli
