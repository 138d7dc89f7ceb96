#pragma once
// The process's numbers, read by GET /-/metrics in the Prometheus text exposition
// format (version 0.0.4). Counters are atomics bumped by the threads that serve
// requests; gauges of other parts (connections, workers, the database pool, uploads)
// are read at the moment the text is made.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace zarvo::ops {

// Route groups of the request counters.
enum class RouteGroup : std::size_t { files, pages, api, auth, ops, count };
std::string_view routeGroupName(RouteGroup g);
// The group of a (cleaned) request path: "/assets/", "/images/" files; "/api/" api;
// "/login", "/logout" auth; "/-/" ops; the rest pages.
RouteGroup routeGroupOf(std::string_view path);

// Upper bounds of the latency histogram's buckets, in seconds.
inline constexpr std::array<double, 12> kLatencyBuckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Values read when the text is made.
struct MetricsSnapshot {
  // The HTTP server.
  std::size_t openConnections = 0;
  std::size_t workersBusy = 0;
  std::size_t workersQueued = 0;
  std::size_t workerThreads = 0;
  bool haveServer = false;
  // The database pool.
  std::size_t dbInUse = 0;
  std::size_t dbIdle = 0;
  std::uint64_t dbWaits = 0;
  std::uint64_t dbFailures = 0;
  // Pictures stored from uploads.
  std::uint64_t uploadsStored = 0;
  std::uint64_t uploadBytes = 0;
  // Staff logins.
  std::uint64_t loginFailures = 0;
  std::uint64_t loginRefused = 0;    // attempts refused by the throttle
  std::size_t throttledClients = 0;  // addresses (or user at address) refused right now
  std::uint64_t uploadsRefused = 0;  // files refused (not a picture, too large)
  // The background queue of sized copies.
  std::size_t imageQueueDepth = 0;
  std::uint64_t imageQueueDropped = 0;
  // Seconds since 1970: when the served certificate stops being valid; when the newest
  // complete backup generation was made. Unset when unknown.
  std::optional<std::int64_t> certificateExpiry;
  std::optional<std::int64_t> lastBackup;
  // The access log.
  bool accessLogOn = false;
  std::uint64_t accessLogWritten = 0;
  std::uint64_t accessLogDropped = 0;
};

// What the process itself uses, read from /proc/self when the text is made.
struct ProcessFigures {
  std::uint64_t residentBytes = 0;
  std::size_t openDescriptors = 0;
  double cpuSeconds = 0;  // user and system
};
ProcessFigures readProcessFigures();

// Why the server refused requests itself, as the connection names them; anything else
// is counted as "other".
inline constexpr std::array<std::string_view, 10> kRefusalReasons{
    "bad_request", "bad_body",     "header_too_large", "header_timeout", "body_too_large",
    "body_memory", "client_limit", "before_body",      "plain_http",     "other"};

class Metrics {
 public:
  // `routes`: the route table's patterns; requests no route served count under "none".
  // `version`, `build`: what zarvo-web --version prints.
  explicit Metrics(std::vector<std::string> routes = {}, std::string version = {}, std::string build = {});
  ~Metrics();
  // One answered request: its group, status, body bytes and time taken.
  void observe(RouteGroup group, int status, std::uint64_t bytes, double seconds);
  // One answered request as the server tells it: counted by group, by route and, when
  // the server refused it itself, by the reason.
  void observe(const http::Exchange& e);
  // A connection closed without an answer.
  void dropped(http::Drop d);
  // The whole exposition text.
  std::string render(const MetricsSnapshot& s) const;

 private:
  struct RouteSeries;
  std::vector<std::string> routes_;  // the last one is "none"
  std::unique_ptr<RouteSeries[]> byRoute_;
  std::string version_;
  std::string build_;
  std::int64_t started_;  // seconds since 1970
  std::array<std::atomic<std::uint64_t>, kRefusalReasons.size()> refusals_{};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(http::Drop::count)> drops_{};
  // Status classes 1xx to 5xx; anything else is counted with 5xx.
  std::array<std::array<std::atomic<std::uint64_t>, 5>, static_cast<std::size_t>(RouteGroup::count)> requests_{};
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size() + 1> buckets_{};  // the last is +Inf
  std::atomic<std::uint64_t> durationMicros_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

// The content type of the exposition text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zarvo::ops
