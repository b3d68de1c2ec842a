/*
 * Turns a model choice into local paths of files that match their manifest entries. A download
 * function normalises the name, builds the file names and hands them to v17_obtain, which tries
 * three sources in order: the cached file, a shipped copy, then the model store. Files that
 * already match cost no request; those left over share one manifest request and are then fetched
 * one by one. Files are restored and fetched under one lock per target path, and the download
 * functions turn standard exceptions other than an interruption into a ValueError.
 */
#include "sdk/provisioning.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "sdk/model_cache.hpp"
#include "sdk/model_download.hpp"
#include "sdk/model_manifest.hpp"
#include "sdk/shipped_models.hpp"

namespace tolvane::sdk {

namespace {

const std::string kPrefix = "v17_";
const std::string kSuffix = ".dat";

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? separator : "") + items[i];
  return text;
}

// Two threads of one process fetching the same file would otherwise share the ".part<pid>" temporary
// file and could install a mix of both transfers as a verified model. One lock per target path; the
// second thread re-checks the file once the first is done and usually finds it whole.
std::shared_ptr<std::mutex> target_lock(const std::string& path) {
  // `guard` covers the map lookup alone. The caller locks the returned mutex afterwards, so a long
  // transfer of one file does not hold up callers asking for another path.
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  std::error_code error;
  // Normalised, so that "models/../a.dat" and "a.dat" share one mutex. When the path cannot be
  // made absolute, its text as given is the key.
  std::string key = std::filesystem::absolute(path, error).lexically_normal().string();
  if (error) key = path;
  auto& slot = locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// A missing or damaged cached file restored from the shipped models: against the entry provisioning
// keeps for it, or else the shipped manifest's own (then kept, so the next lookup agrees).
bool restored_from_shipped(const std::string& name, const std::optional<Json>& kept) {
  if (kept && restore_shipped_model(name, *kept)) return true;
  const std::optional<Json> shipped = shipped_entry_for(name, kept);
  // An equal entry has already failed in the first attempt, so it is not tried twice. With nothing
  // kept, the shipped entry always differs and gets its one try.
  if (!shipped || shipped == kept || !restore_shipped_model(name, *shipped)) return false;
  keep_manifest_entries({{name, *shipped}});
  return true;
}

// What the user reads when neither the cache nor the shipped models hold a file and the model store
// failed too: what is missing, where it was looked for, and how to get it back.
std::string missing_models_message(const std::vector<std::string>& missing, const std::string& store_failure) {
  std::string folders;
  for (const auto& folder : shipped_model_folders()) folders += (folders.empty() ? "" : ", ") + folder.string();
  // Needs a non-empty list; v17_obtain calls this with at least one name.
  const std::string cache = std::filesystem::path(v17_model_path(missing.front())).parent_path().string();
  return std::string(missing.size() == 1 ? "Model file " : "Model files ") + joined(missing, ", ") +
         (missing.size() == 1 ? " is" : " are") + " missing: not in the model cache (" + cache +
         ") and no shipped copy was found (" + (folders.empty() ? "no shipped models folder" : "looked in " + folders) +
         "). " + store_failure + " To restore the shipped models, reinstall tolvane-anpr.";
}

// Runs `work` and narrows its failures. The V17ModelError handler stands before the broader ones
// so that its text, written for the user, survives; other errors are reduced to `generic_message`.
template <typename Work>
auto converted(const char* generic_message, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const V17ModelError& error) {
    throw ValueError(error.what());
  } catch (const Error& error) {
    // An interruption keeps its kind, so Ctrl-C is not reported as a failed download.
    if (error.kind() == ErrorKind::KeyboardInterrupt) throw;
    throw ValueError(generic_message);
  } catch (const std::exception&) {
    throw ValueError(generic_message);
  }
}

}  // namespace

const char* const removed_models_message =
    "The v14, v15 and v16 models were removed in tolvane-anpr 4.0. Use the v17 models "
    "(download_anpr_detector_v17_model, download_anpr_ocr_v17_model) or stay on tolvane-anpr 3.x.";

void refuse_removed_model_entry_point() { throw ValueError(removed_models_message); }

const std::vector<std::string>& v17_detector_choices() {
  static const std::vector<std::string> choices{"320p_fp32", "640p_fp32"};
  return choices;
}

const std::vector<std::string>& v17_ocr_choices() {
  static const std::vector<std::string> choices{"fp32", "int8"};
  return choices;
}

std::string v17_model_choice(const ModelName& model_name, const std::vector<std::string>& choices) {
  std::string text = model_name.text;
  if (text.compare(0, kPrefix.size(), kPrefix) == 0) text.erase(0, kPrefix.size());
  // The size test comes first because the subtraction would wrap round for a text shorter than the
  // suffix. "v17_640p_fp32.dat" ends up as "640p_fp32".
  if (text.size() >= kSuffix.size() && text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    text.erase(text.size() - kSuffix.size());
  }
  for (const std::string& choice : choices) {
    if (text == choice) return choice;
  }
  throw V17ModelError("Unknown V17 model: " + model_name.shown + ". Use one of: " + joined(choices, ", "));
}

std::vector<std::string> v17_obtain(const std::vector<std::string>& files) {
  std::vector<std::string> missing;
  for (const std::string& name : files) {
    const std::optional<Json> entry = manifest_lookup(name);
    // This first check takes no lock, so callers of a file that is already whole never wait for
    // one another.
    if (entry && v17_model_matches(v17_model_path(name), *entry)) continue;
    const auto lock_of_target = target_lock(v17_model_path(name));
    std::lock_guard lock(*lock_of_target);
    if (entry && v17_model_matches(v17_model_path(name), *entry)) continue;
    // Without an entry both checks above are skipped, as there is nothing to verify against, and
    // the shipped copy is tried directly.
    if (!restored_from_shipped(name, entry)) missing.push_back(name);
  }
  if (!missing.empty()) {
    ManifestAnswer answer;
    try {
      answer = manifest_request(missing);
    } catch (const V17ModelError& error) {
      // Only a failed manifest request gets the long explanation; an error from fetch_model below
      // goes up as it is.
      throw V17ModelError(missing_models_message(missing, error.what()));
    }
    for (const std::string& name : missing) {
      const auto entry = answer.entries.find(name);
      if (entry == answer.entries.end()) throw KeyError("'" + name + "'");
      const std::string path = v17_model_path(name);
      const auto lock_of_target = target_lock(path);
      std::lock_guard lock(*lock_of_target);
      // The lock of the first pass ended with its loop body, so another thread may have installed
      // the file during the request. The check now uses the entry the store has just sent.
      if (v17_model_matches(path, entry->second)) continue;
      const auto address = answer.download_address.find(name);
      fetch_model(name, entry->second,
                  address == answer.download_address.end() ? std::nullopt : std::optional<std::string>(address->second));
    }
  }
  std::vector<std::string> paths;
  paths.reserve(files.size());
  // Built from `files`, not from `missing`, so the result has one path per requested name whatever
  // its source.
  for (const std::string& name : files) paths.push_back(v17_model_path(name));
  return paths;
}

std::string download_anpr_detector_v17_model(const ModelName& model_name) {
  return converted("Download failed (dadmv17)", [&] {
    const std::string choice = v17_model_choice(model_name, v17_detector_choices());
    return v17_obtain({"tolvane_anpr_d_v17_" + choice + ".dat"}).front();
  });
}

std::vector<std::string> download_anpr_ocr_v17_model(const ModelName& model_name) {
  return converted("Download failed (daomv17)", [&] {
    const std::string choice = v17_model_choice(model_name, v17_ocr_choices());
    // Both names go into one call, so if both are missing they share one manifest request.
    return v17_obtain({"tolvane_anpr_r_v17_" + choice + ".dat", "tolvane_anpr_r_v17_" + choice + "_config.dat"});
  });
}

std::string download_anpr_detector_v17_model(const std::string& model_name) {
  return download_anpr_detector_v17_model(ModelName{model_name, model_name});
}

std::vector<std::string> download_anpr_ocr_v17_model(const std::string& model_name) {
  return download_anpr_ocr_v17_model(ModelName{model_name, model_name});
}

}  // namespace tolvane::sdk
