#pragma once
// The cloud enrichment service's usage query: today's calls and the daily limit
// of the server's account. The account's credential goes only to the configured
// host: a redirect to another origin is not followed, and no logged text
// carries the query string.
#include "common/pyform.hpp"

namespace tolvane::server::core {

// {"mmc_daily_limit", "mmc_calls_today", "mmc_remaining"}, or {} when nothing
// is known (no account, no address, or a failure, which is logged).
Json query_mmc_usage();

} // namespace tolvane::server::core
