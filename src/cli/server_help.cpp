/*
 * Holds the usage text of the `server` command family as one fixed string and hands it out by
 * reference. The text is plain data: nothing here ties it to the commands it lists, so a command
 * or option that changes elsewhere has to be changed here by hand.
 */
#include "cli/server_help.hpp"

namespace tolvane::cli {

const std::string& server_help_text() {
  // Built once, on the first call, and safe against two threads making that call together. The
  // adjacent literals join into one string, so a line needs its own \n; the last has none and
  // leaves the final line break to the caller. Keep the usage line first and unwrapped, since
  // `server -h` starts from the second line.
  static const std::string text =
    "Usage: tl-anpr server <command>\n"
    "\n"
    "Server lifecycle:\n"
    "  start    Start the ANPR REST API server\n"
    "  stop     Stop the background server\n"
    "  restart  Restart the server\n"
    "  status   Check if server is running\n"
    "  list     List all running ANPR server instances\n"
    "  upgrade  Upgrade package and restart server\n"
    "  logs     View server logs\n"
    "  token    Show the API token and a dashboard sign-in link (--rotate for a new one)\n"
    "\n"
    "Server API (talk to running server):\n"
    "  detect   Send image(s) for plate detection\n"
    "  health   Show server health status\n"
    "  mmc      MMC status and quota\n"
    "  region   View/change default OCR region\n"
    "\n"
    "Quick start:\n"
    "  tl-anpr server start --daemon            # start in background\n"
    "  tl-anpr server detect car.jpg            # detect (local only)\n"
    "  tl-anpr server detect car.jpg --mmc      # detect + MMC enrichment\n"
    "  tl-anpr server detect *.jpg --region kr  # batch with region\n"
    "  tl-anpr server health                    # check health\n"
    "  tl-anpr server list                      # list all running instances\n"
    "  tl-anpr server stop --port 8001          # stop specific instance\n"
    "  tl-anpr server stop --all                # stop all instances\n"
    "  tl-anpr server mmc                       # MMC status\n"
    "  tl-anpr server region                    # view region\n"
    "  tl-anpr server region korea              # change region\n"
    "\n"
    "REST API (curl):\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr -F \"image=@car.jpg\"\n"
    "  curl -X POST http://127.0.0.1:8000/api/anpr/mmc -F \"image=@car.jpg\"\n"
    "  curl http://127.0.0.1:8000/api/health\n"
    "  (Windows PowerShell: use curl.exe instead of curl)\n"
    "\n"
    "Web UI & docs:\n"
    "  http://127.0.0.1:8000/                    # Dashboard\n"
    "  http://127.0.0.1:8000/docs                # Swagger UI\n"
    "\n"
    "Run 'tl-anpr server <command> -h' for command options.";
  // The reference stays valid until the program's statics are destroyed.
  return text;
}

}  // namespace tolvane::cli
