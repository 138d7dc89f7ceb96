#pragma once
// What is recorded of every request the router serves: its line in the access log
// (when one is kept) and its count, size and time in the process's numbers.
#include "http/response.hpp"
#include "ops/access_log.hpp"
#include "ops/metrics.hpp"

namespace zarvo::server {

// Runs around every request. `log` may be null (no access log); `metrics` never is.
// Both outlive the server.
http::AroundHandler observed(ops::Metrics& metrics, ops::AccessLog* log);

}  // namespace zarvo::server
