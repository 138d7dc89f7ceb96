#pragma once
// What is recorded of every request the server answers: its line in the access log
// (when one is kept) and its count, size and time in the process's numbers; and the
// connections closed without an answer, counted by reason.
#include "http/exchange.hpp"
#include "http/response.hpp"
#include "ops/access_log.hpp"
#include "ops/metrics.hpp"

namespace zarvo::server {

// Runs around every request a route serves: names the signed-in staff member in the
// request (Request::user) for its log line.
http::AroundHandler observed();

// Told by the server of every answer and every dropped connection. `log` may be null
// (no access log); `metrics` never is. Both outlive the server.
http::ExchangeObserver recorder(ops::Metrics& metrics, ops::AccessLog* log);

}  // namespace zarvo::server
