/*
 * Splits a raw request target into the path and query fields of a Request, then answers lookups
 * over headers, query pairs and validated arguments. query_param searches the pairs that
 * parse_target stores, so parsing has to come first. The typed argument getters fetch through
 * get(), which throws KeyError for a name that was not set, and then check which type the variant
 * holds, throwing TypeError on a mismatch.
 */
#include "server/http/request.hpp"

#include <cctype>

#include "common/errors.hpp"

namespace tolvane::server::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so a char that may be signed is cast first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    // No early return: a later match overwrites an earlier one, so the last value wins, unlike
    // Response::header, which returns the first.
    if (iequals(key, name)) found = value;
  }
  return found;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : query) {
    if (key == name) found = value;
  }
  return found;
}

std::string Request::base_url() const { return "http://" + header("host").value_or(""); }

void parse_target(Request& request, std::string_view target) {
  request.target = std::string(target);
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    std::size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The fragment is cut before looking for "?", so a "?" inside it cannot start a query.
  std::size_t hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);
  std::size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  request.raw_path = std::string(raw_path);
  request.path = percent_decode(raw_path, false);
  request.raw_query = question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
  request.query.clear();
  std::string_view rest = request.raw_query;
  std::size_t start = 0;
  // "<=" lets an empty query make one harmless pass; after the last pair, start is size + 1 and
  // the loop ends.
  while (start <= rest.size()) {
    std::size_t end = rest.find('&', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view pair = rest.substr(start, end - start);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      // Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or value.
      // Only the first "=" separates: "a=b=c" gives "a" and "b=c", while "flag" gives "flag" and
      // an empty value.
      request.query.emplace_back(percent_decode(pair.substr(0, eq), true),
                                 eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
    }
    start = end + 1;
  }
}

bool Arguments::is_none(const std::string& name) const {
  return std::holds_alternative<std::monostate>(get(name));
}

const ArgumentValue& Arguments::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) throw KeyError("'" + name + "'");
  return it->second;
}

namespace {
// Returns a reference into the stored variant, so it lasts only as long as that argument is
// neither replaced nor destroyed.
template <class T>
const T& as(const ArgumentValue& value, const std::string& name, const char* kind) {
  if (const T* typed = std::get_if<T>(&value)) return *typed;
  throw TypeError("parameter '" + name + "' is not " + kind);
}
}  // namespace

std::optional<std::string> Arguments::text(const std::string& name) const {
  const auto& value = get(name);
  // Only this getter turns None into a result; the others throw TypeError, so callers test
  // is_none() first for optional parameters.
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return as<std::string>(value, name, "text");
}
std::int64_t Arguments::integer(const std::string& name) const {
  return as<std::int64_t>(get(name), name, "an integer");
}
double Arguments::number(const std::string& name) const {
  const auto& value = get(name);
  // An integer is accepted and widened, so a stored 3 reads as 3.0; integer() does not accept a
  // double in return.
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
  return as<double>(value, name, "a number");
}
bool Arguments::boolean(const std::string& name) const { return as<bool>(get(name), name, "a boolean"); }
const FormPart& Arguments::file(const std::string& name) const { return as<FormPart>(get(name), name, "a file"); }
const std::vector<FormPart>& Arguments::files(const std::string& name) const {
  return as<std::vector<FormPart>>(get(name), name, "a file list");
}
const Json& Arguments::body(const std::string& name) const { return as<Json>(get(name), name, "a JSON body"); }

}  // namespace tolvane::server::http
