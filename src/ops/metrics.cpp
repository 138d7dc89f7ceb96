#include "ops/metrics.hpp"

#include <fmt/format.h>

#include "http/status.hpp"

namespace zarvo::ops {

std::string_view routeGroupName(RouteGroup g) {
  switch (g) {
    case RouteGroup::files: return "files";
    case RouteGroup::pages: return "pages";
    case RouteGroup::api: return "api";
    case RouteGroup::auth: return "auth";
    case RouteGroup::ops: return "ops";
    case RouteGroup::count: break;
  }
  return "pages";
}

RouteGroup routeGroupOf(std::string_view path) {
  if (path.starts_with("/assets/") || path.starts_with("/images/")) return RouteGroup::files;
  if (path.starts_with("/api/")) return RouteGroup::api;
  if (path == "/login" || path == "/logout") return RouteGroup::auth;
  if (path.starts_with("/-/")) return RouteGroup::ops;
  return RouteGroup::pages;
}

void Metrics::observe(RouteGroup group, int status, std::uint64_t bytes, double seconds) {
  int c = http::statusClass(status);
  std::size_t cls = c != 0 ? static_cast<std::size_t>(c - 1) : 4;
  requests_[static_cast<std::size_t>(group)][cls].fetch_add(1, std::memory_order_relaxed);
  std::size_t b = 0;
  while (b < kLatencyBuckets.size() && seconds > kLatencyBuckets[b]) ++b;
  buckets_[b].fetch_add(1, std::memory_order_relaxed);
  durationMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

std::string Metrics::render(const MetricsSnapshot& s) const {
  std::string out;
  out.reserve(4096);
  auto head = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  auto value = [&out](std::string_view name, auto v) { out += fmt::format("{} {}\n", name, v); };

  head("zarvo_http_requests_total", "counter", "Requests answered, by route group and status class.");
  for (std::size_t g = 0; g < requests_.size(); ++g)
    for (std::size_t c = 0; c < 5; ++c)
      out += fmt::format("zarvo_http_requests_total{{group=\"{}\",status=\"{}xx\"}} {}\n",
                         routeGroupName(static_cast<RouteGroup>(g)), c + 1,
                         requests_[g][c].load(std::memory_order_relaxed));

  head("zarvo_http_request_duration_seconds", "histogram",
       "Time from the request's arrival to the end of its answer.");
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < kLatencyBuckets.size(); ++b) {
    cumulative += buckets_[b].load(std::memory_order_relaxed);
    out += fmt::format("zarvo_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", kLatencyBuckets[b], cumulative);
  }
  cumulative += buckets_.back().load(std::memory_order_relaxed);
  out += fmt::format("zarvo_http_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  out += fmt::format("zarvo_http_request_duration_seconds_sum {}\n",
                     static_cast<double>(durationMicros_.load(std::memory_order_relaxed)) / 1e6);
  // The count is the +Inf bucket, so that the two always agree within one text.
  out += fmt::format("zarvo_http_request_duration_seconds_count {}\n", cumulative);

  head("zarvo_http_response_bytes_total", "counter", "Body bytes of the answers.");
  value("zarvo_http_response_bytes_total", bytes_.load(std::memory_order_relaxed));

  if (s.haveServer) {
    head("zarvo_http_open_connections", "gauge", "Client connections open now.");
    value("zarvo_http_open_connections", s.openConnections);
    head("zarvo_workers_busy", "gauge", "Worker threads running a handler now.");
    value("zarvo_workers_busy", s.workersBusy);
    head("zarvo_workers_queued", "gauge", "Requests waiting for a worker thread.");
    value("zarvo_workers_queued", s.workersQueued);
    head("zarvo_workers_threads", "gauge", "Worker threads started.");
    value("zarvo_workers_threads", s.workerThreads);
  }

  head("zarvo_db_connections_in_use", "gauge", "Database connections lent to a statement now.");
  value("zarvo_db_connections_in_use", s.dbInUse);
  head("zarvo_db_connections_idle", "gauge", "Database connections open and idle now.");
  value("zarvo_db_connections_idle", s.dbIdle);
  head("zarvo_db_waits_total", "counter", "Times a statement waited for a database connection.");
  value("zarvo_db_waits_total", s.dbWaits);
  head("zarvo_db_failures_total", "counter", "Database connections that could not be opened or failed a check.");
  value("zarvo_db_failures_total", s.dbFailures);

  head("zarvo_uploads_stored_total", "counter", "Uploaded pictures stored.");
  value("zarvo_uploads_stored_total", s.uploadsStored);
  head("zarvo_upload_bytes_total", "counter", "Bytes of the uploaded pictures stored.");
  value("zarvo_upload_bytes_total", s.uploadBytes);

  head("zarvo_login_failures_total", "counter", "Failed staff logins.");
  value("zarvo_login_failures_total", s.loginFailures);
  head("zarvo_login_refused_total", "counter", "Login attempts refused by the throttle without a password check.");
  value("zarvo_login_refused_total", s.loginRefused);
  head("zarvo_login_throttled_clients", "gauge", "Client addresses (or a user name at an address) refused logins now.");
  value("zarvo_login_throttled_clients", s.throttledClients);

  if (s.accessLogOn) {
    head("zarvo_access_log_lines_total", "counter", "Access log lines written.");
    value("zarvo_access_log_lines_total", s.accessLogWritten);
    head("zarvo_access_log_dropped_total", "counter", "Access log lines dropped while the writer was behind.");
    value("zarvo_access_log_dropped_total", s.accessLogDropped);
  }
  return out;
}

}  // namespace zarvo::ops
