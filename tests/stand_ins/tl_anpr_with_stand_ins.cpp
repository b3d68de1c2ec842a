// tl-anpr for end-to-end tests, not installed: leading options point the on-device backend's remote
// addresses at a loopback stand-in, then the tool runs as usual. The shipped program has no way to
// re-point them.
//   tl-anpr-with-stand-ins [--hub-mirror URL] [--vlm-store URL] [--llama-releases-api URL]
//                          [--llama-download URL] <tl-anpr arguments>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "mmc/local_settings.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tolvane::mmc::LocalSettings settings = tolvane::mmc::local_settings();
  const std::map<std::string, std::string*> options = {{"--hub-mirror", &settings.hub_mirror},
                                                       {"--vlm-store", &settings.object_store_base},
                                                       {"--llama-releases-api", &settings.llama_api_latest},
                                                       {"--llama-download", &settings.llama_download_base}};
  std::size_t at = 0;
  for (; at + 1 < args.size() && options.count(args[at]); at += 2) {
    if (!tolvane::mmc::is_loopback_url(args[at + 1])) {
      std::fprintf(stderr, "%s must be a loopback address: %s\n", args[at].c_str(), args[at + 1].c_str());
      return 2;
    }
    *options.at(args[at]) = args[at + 1];
  }
  tolvane::mmc::set_local_settings(settings);
  return tolvane::cli::run_tool(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(at), args.end()));
}
