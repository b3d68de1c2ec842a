#pragma once
// One HTTP request as the layers and handlers see it: decoded path and query, headers in arrival
// order, the whole body, the access guard's verdict and the validated parameters of the route.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/pyform.hpp"
#include "common/unicode_case.hpp"
#include "server/http/http_error.hpp"
#include "server/http/multipart.hpp"

namespace tolvane::server::http {

// A validated parameter value. std::monostate stands for None (an optional parameter left out).
using ArgumentValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, FormPart,
                                   std::vector<FormPart>, Json>;

// The route's parameters after validation, by name. Typed getters throw TypeError when a handler asks
// for a kind its route does not declare.
class Arguments {
 public:
  void set(std::string name, ArgumentValue value) { values_[std::move(name)] = std::move(value); }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  bool is_none(const std::string& name) const;

  std::optional<std::string> text(const std::string& name) const;  // nullopt: None
  std::int64_t integer(const std::string& name) const;
  double number(const std::string& name) const;
  bool boolean(const std::string& name) const;
  const FormPart& file(const std::string& name) const;
  const std::vector<FormPart>& files(const std::string& name) const;
  const Json& body(const std::string& name) const;

 private:
  const ArgumentValue& get(const std::string& name) const;
  std::map<std::string, ArgumentValue> values_;
};

struct Request {
  std::string method;
  std::string target;     // as sent on the request line
  std::string path;       // percent-decoded, without the query string
  std::string raw_path;   // as sent, without the query string
  std::string raw_query;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order, blanks kept
  Headers headers;                                         // names as sent, in order
  std::string body;
  std::string client_host;
  std::uint16_t client_port = 0;
  bool websocket = false;  // an Upgrade: websocket handshake

  std::optional<bool> authed;  // the access guard's verdict; none when it stored none
  std::vector<std::pair<std::string, std::string>> path_params;  // raw text of each {name}
  Arguments args;                                                // filled before the handler runs
  std::string route_name;

  // The last value of a header (names compared without case); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The last value of a query parameter; nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
  std::string content_type() const { return header("content-type").value_or(""); }
  // "http://host[:port]" from the Host header, for absolute redirect URLs.
  std::string base_url() const;
};

// Splits a request target into raw path, decoded path, raw query and decoded query pairs.
void parse_target(Request& request, std::string_view target);

bool iequals(std::string_view a, std::string_view b);
using tolvane::ascii_lower;

}  // namespace tolvane::server::http
