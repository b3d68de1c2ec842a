/*
 * Answers what a model file should look like from kept records on disk, a manifest built into the
 * library and the list published by the store. A lookup tries the records and falls back to the
 * built-in entries. A request fetches the published list, picks out the named files and keeps
 * their fields, so that later lookups find them first. The records are read afresh for each lookup
 * and update, under a process-wide mutex, rather than cached.
 */
#include "sdk/model_manifest.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors.hpp"
#include "model_store_config.hpp"
#include "sdk/model_cache.hpp"
#include "sdk/model_download.hpp"

namespace tolvane::sdk {

namespace {

// Kept records are read-modified-written; one writer at a time within the process.
std::mutex& records_mutex() {
  static std::mutex mutex;
  return mutex;
}

Json parse_object_or_empty(const std::string& text) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object. Broken
  // text and valid JSON of another kind, such as [1], therefore both end as {}.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : Json::object();
}

// A damaged records file must not block provisioning for good: it counts as empty and is rewritten
// by the next manifest request.
Json read_records() {
  std::ifstream in(manifest_records_path(), std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  return parse_object_or_empty(text.str());
}

Json kept_fields(const Json& entry) {
  // Fields are copied without a type check. A "url" is not among them, so download addresses do
  // not reach the records file.
  Json kept = Json::object();
  for (const char* key : {"size", "sha256", "gen"}) {
    if (entry.contains(key)) kept[key] = entry[key];
  }
  return kept;
}

}  // namespace

const Json& shipped_manifest() {
  static const Json manifest = parse_object_or_empty(build::shipped_model_manifest);
  return manifest;
}

std::string manifest_records_path() {
  return (std::filesystem::path(anpr_home()) / "models" / "v17" / "manifest.json").string();
}

std::optional<Json> manifest_lookup(const std::string& file_name) {
  Json records;
  {
    // The lock covers just the read; the search below works on this call's own copy.
    std::lock_guard lock(records_mutex());
    records = read_records();
  }
  if (records.contains(file_name) && records[file_name].is_object()) return records[file_name];
  const Json& shipped = shipped_manifest();
  if (shipped.contains(file_name) && shipped[file_name].is_object()) return shipped[file_name];
  return std::nullopt;
}

ManifestAnswer manifest_request(const std::vector<std::string>& file_names) {
  const ModelStoreSettings settings = model_store_settings();
  const std::string& base = settings.base_addresses[0];
  const std::string check_connection =
      "Could not reach the model store for the model list. Check the internet connection and run again.";
  http::Response response;
  try {
    response = model_store_get(base + "manifest.json");
  } catch (const Error& error) {
    if (error.kind() == ErrorKind::KeyboardInterrupt) throw;
    throw V17ModelError(check_connection);
  } catch (const std::exception&) {
    throw V17ModelError(check_connection);
  }
  if (response.status < 200 || response.status > 299) {
    throw V17ModelError("Could not get the model list from the model store (HTTP " + std::to_string(response.status) +
                        "). Run again.");
  }
  Json published = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!published.is_object()) throw V17ModelError("The model store sent an unreadable model list. Run again.");

  ManifestAnswer answer;
  for (const std::string& name : file_names) {
    // A name the store does not list is no error; it is simply absent from the answer, and callers
    // must expect that.
    if (!published.contains(name) || !published[name].is_object()) continue;
    const Json& entry = published[name];
    answer.entries[name] = kept_fields(entry);
    if (entry.contains("url") && entry["url"].is_string()) {
      answer.download_address[name] = entry["url"].get<std::string>();
    } else if (entry.contains("gen") && entry["gen"].is_number_integer()) {
      // Generation 7 of a.onnx gives <base>g7/a.onnx?, ending in the "?" that
      // download_address_acceptable requires.
      answer.download_address[name] = base + "g" + std::to_string(entry["gen"].get<std::int64_t>()) + "/" + name + "?";
    }
  }
  keep_manifest_entries(answer.entries);
  return answer;
}

void keep_manifest_entries(const std::map<std::string, Json>& entries) {
  if (entries.empty()) return;
  // Held across read, merge and write: otherwise two threads could start from the same records and
  // the later write would lose the earlier one's entries.
  std::lock_guard lock(records_mutex());
  Json records = read_records();
  for (const auto& [name, entry] : entries) records[name] = kept_fields(entry);
  write_atomic(manifest_records_path(), records.dump(2) + "\n");
}

}  // namespace tolvane::sdk
