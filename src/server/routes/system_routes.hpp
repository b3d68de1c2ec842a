#pragma once
// The handlers of the shell's own pages and the health and log routes: the
// sign-in page and sign-in, the dashboard (or the sign-in hint), the health
// report and check, the log listing and the live event stream.
#include <functional>

#include "common/pyform.hpp"
#include "server/http/router.hpp"

namespace tolvane::server::routes {

// The pool size fixed at application creation, as the health report shows it.
using ThreadsReader = std::function<int()>;

http::Response login_page(http::Request &request);
http::Response login(http::Request &request);
http::Response dashboard(http::Request &request);
http::Response health(http::Request &request, const ThreadsReader &threads);
http::Response health_check(http::Request &request);
http::Response logs(http::Request &request);
http::Response sse_events(http::Request &request);

// The health report (24 keys, plus "health_check" when detailed and a monitor
// runs).
Json health_report(bool detailed, int threads);

extern const char *const login_page_html;
extern const char *const sign_in_hint_html;

} // namespace tolvane::server::routes
