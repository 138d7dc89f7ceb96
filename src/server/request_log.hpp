#pragma once
// What is recorded of every request the router serves: its line in the access log
// (when one is kept) and its count, size and time in the process's numbers.
#include "http/response.hpp"
#include "ops/access_log.hpp"
#include "ops/metrics.hpp"

namespace zarvo::server {

// Wraps the root handler. `log` may be null (no access log); `metrics` never is. Both
// outlive the handler.
http::Handler observed(http::Handler inner, ops::Metrics& metrics, ops::AccessLog* log);

}  // namespace zarvo::server
