// `tl-anpr mmc-backend`: shows or selects the make/model/colour backend. Selecting changes only the
// two enrichment keys of the configuration file as it is on disk, then asks a running server to
// switch at once.
#include <filesystem>
#include <string>

#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/rest_client.hpp"
#include "common/errors.hpp"
#include "common/http_client.hpp"
#include "manager/probes.hpp"
#include "server/config/server_config.hpp"

namespace tolvane::cli {

namespace {

// Shows the chosen backend, or changes it in two stages. cmd_mmc_backend reads the configuration
// for the current value and stops there when no backend is requested. A valid request is saved to
// the file first and then sent by live_switch to the server over HTTP, so the choice holds for the
// next start even if no server answers. live_switch prints transport failures, refusals and
// unusable replies instead of throwing, so these do not fail the command.
constexpr double kLiveSwitchTimeoutSec = 120.0;

void live_switch(const std::string& backend, const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  http::Request request;
  request.method = "PUT";
  request.url = manager::base_url(host, port) + "/api/mmc/backend";
  request.headers = {{"Content-Type", "application/json"}};
  // The token goes only where the other server commands send it: loopback, or the configured host.
  const std::string token = token_allowed_for(request.url) ? server_config::local_api_token() : "";
  if (!token.empty()) request.headers.emplace_back("X-TL-ANPR-Token", token);
  request.body = json_compact(Json{{"backend", backend}});
  // The timeout message below spells out 120 s by hand, so it must change together with the
  // constant.
  request.connect_timeout_sec = kLiveSwitchTimeoutSec;
  request.read_timeout_sec = kLiveSwitchTimeoutSec;
  request.protocols = "http";
  request.redirect_protocols = "http";

  http::Response response;
  try {
    response = http::perform(request);
  } catch (const http::TransportError& failure) {
    // A timeout is kept apart from a missing server because the request may have arrived and the
    // switch may still be under way.
    if (failure.kind() == http::FailureKind::Timeout) {
      print_line("   ⚠️  No answer from " + where + " within 120 s; the server may still be switching — check server logs.");
    } else if (failure.kind() == http::FailureKind::NoReply) {
      print_line("   (No running server on " + where + " — change applies on next `tl-anpr server start`.)");
    } else {
      print_line("   ⚠️  Live switch failed on " + where + ": " + failure.what());
    }
    return;
  }
  // The configuration was saved before this request, so a refusal affects only the running server.
  if (response.status >= 400) {
    std::string detail = error_detail(response.body);
    print_line("   ✗ Live switch refused by " + where + ": HTTP " + std::to_string(response.status) +
               (response.reason.empty() ? "" : " " + response.reason) + (detail.empty() ? "" : " — " + detail));
    print_line("     The file is changed; the server uses it on its next start.");
    return;
  }
  // Stays null when the body is not valid JSON, so the is_object test below covers both broken
  // text and JSON of another kind, such as a list.
  Json reply;
  try {
    reply = json_loads(response.body);
  } catch (const std::exception&) {
  }
  if (!reply.is_object()) {
    print_line("   ⚠️  Live switch: unreadable reply from " + where + "; check server logs.");
    return;
  }
  // A reply without "success" counts as a failure.
  if (truthy(reply.value("success", Json(false)))) {
    const Json named = reply.value("backend", Json(nullptr));
    // The name the server reports is preferred; the requested one stands in when it is absent, not
    // text or empty.
    const std::string now = named.is_string() && !named.get<std::string>().empty() ? named.get<std::string>() : backend;
    print_line("   ↻ Live server switched to '" + now + "' (no restart needed).");
  } else {
    print_line("   ⚠️  Live switch reported failure; check server logs.");
  }
}

}  // namespace

void cmd_mmc_backend(const ArgRecord& args) {
  server_config::ServerConfig config = server_config::load_config();
  // Shown when the configuration names no backend. It is read before saving, so the "was" text
  // further down gives the old value.
  std::string current = "cloud";
  if (config.contains("mmc") && config["mmc"].is_object() && config["mmc"].contains("backend"))
    current = py_str(config["mmc"]["backend"]);

  const Json requested_field = args.value("backend", Json(nullptr));
  // A missing, non-text or empty backend means show, not change; the file is left untouched.
  if (!requested_field.is_string() || requested_field.get<std::string>().empty()) {
    print_line();
    print_line("Current MMC backend: " + current);
    print_line("Switch with: tl-anpr mmc-backend <cloud|local>");
    return;
  }
  std::string requested = requested_field.get<std::string>();
  // Case does not matter: "LOCAL" is saved and sent as "local".
  for (char& c : requested) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (requested != "cloud" && requested != "local") {
    print_line("✗ backend must be 'cloud' or 'local'");
    return;
  }

  // Must come before live_switch, whose messages tell the user that the file already holds the
  // change.
  server_config::save_mmc_backend(requested);
  print_line();
  print_line("✅ MMC backend set to '" + requested + "' in server_config.yaml (was '" + current + "').");

  const Json host_field = args.value("host", Json(nullptr));
  const std::string host = host_field.is_string() && !host_field.get<std::string>().empty() ? host_field.get<std::string>()
                                                                                            : "127.0.0.1";
  const Json port_field = args.value("port", Json(nullptr));
  // Zero counts as not given, like a missing or non-integer port, and gives 8000.
  const int port = port_field.is_number_integer() && port_field.get<int>() != 0 ? port_field.get<int>() : 8000;
  live_switch(requested, host, port);
}

}  // namespace tolvane::cli
