/*
 * Counts answered requests and dropped connections and writes the counts out as Prometheus text.
 * The threads that serve requests call observe and dropped, which bump relaxed atomics; render
 * loads these, and adds the figures handed to it in a snapshot and those it reads about the
 * process. No lock is taken, so a text made meanwhile can show a request in one counter and not
 * yet in another. The route list is fixed in the constructor, and a route's index there is also
 * its index in the per-route counters.
 */
#include "ops/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "http/status.hpp"

namespace zarvo::ops {

std::string_view routeGroupName(RouteGroup g) {
  switch (g) {
    case RouteGroup::files: return "files";
    case RouteGroup::pages: return "pages";
    case RouteGroup::api: return "api";
    case RouteGroup::auth: return "auth";
    case RouteGroup::ops: return "ops";
    // The size of the enum, not a group; it falls through to the same answer as pages.
    case RouteGroup::count: break;
  }
  return "pages";
}

// The prefixes include their closing slash and the login paths must match whole, so "/assets" and
// "/login/" count as pages, and so does an empty path.
RouteGroup routeGroupOf(std::string_view path) {
  if (path.starts_with("/assets/") || path.starts_with("/images/")) return RouteGroup::files;
  if (path.starts_with("/api/")) return RouteGroup::api;
  if (path == "/login" || path == "/logout") return RouteGroup::auth;
  if (path.starts_with("/-/")) return RouteGroup::ops;
  return RouteGroup::pages;
}

namespace {

// Classes 1 to 5 become indexes 0 to 4. Class 0 also gets index 4, which is how an odd status ends
// up among the 5xx.
std::size_t classIndex(int status) {
  int c = http::statusClass(status);
  return c != 0 ? static_cast<std::size_t>(c - 1) : 4;
}

// A bound belongs to its own bucket, as the format's "le" (less than or equal) requires: 0.03 s
// and 0.05 s both give index 4. Anything above 10 s gives 12, the slot after the last bound.
std::size_t bucketIndex(double seconds) {
  std::size_t b = 0;
  while (b < kLatencyBuckets.size() && seconds > kLatencyBuckets[b]) ++b;
  return b;
}

// A label value as the exposition format quotes it.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A backslash or quote gets a backslash before it, and a newline becomes the two characters
    // \n, so a value can end neither its quotes nor its line: a"b is written as a\"b.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Requests and their latency of one route, by status class.
struct Metrics::RouteSeries {
  // In all three arrays the first index is the status class from classIndex.
  std::array<std::atomic<std::uint64_t>, 5> requests{};
  // A slot holds the requests of that bucket alone, not a running total; render does the adding
  // up. The extra slot takes what is slower than the last bound.
  std::array<std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size() + 1>, 5> buckets{};
  std::array<std::atomic<std::uint64_t>, 5> micros{};
};

Metrics::Metrics(std::vector<std::string> routes, std::string version, std::string build)
    : routes_(std::move(routes)),
      version_(std::move(version)),
      build_(std::move(build)),
      started_(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) {
  // Must come before the allocation below, so that "none" gets counters too, and must stay last,
  // because observe takes the last index as its fallback.
  routes_.push_back("none");
  byRoute_ = std::make_unique<RouteSeries[]>(routes_.size());
}

// Defined here and not in the header because destroying the RouteSeries array needs the complete
// type, which exists only in this file.
Metrics::~Metrics() = default;

void Metrics::observe(const http::Exchange& e) {
  double seconds = std::chrono::duration<double>(e.duration).count();
  // An exchange without a request is counted with an empty path, hence under pages.
  observe(routeGroupOf(e.request ? std::string_view(e.request->path) : std::string_view()), e.status, e.bodyBytes,
          seconds);
  // A handful of routes: a scan costs less than hashing the pattern.
  std::size_t r = routes_.size() - 1;
  // The index already points at "none" and the loop stops short of that entry, so an empty or
  // unlisted pattern stays there.
  if (!e.route.empty())
    for (std::size_t i = 0; i + 1 < routes_.size(); ++i)
      if (routes_[i] == e.route) {
        r = i;
        break;
      }
  RouteSeries& series = byRoute_[r];
  std::size_t c = classIndex(e.status);
  series.requests[c].fetch_add(1, std::memory_order_relaxed);
  series.buckets[c][bucketIndex(seconds)].fetch_add(1, std::memory_order_relaxed);
  // Whole microseconds keep the sum an integer that fetch_add can handle; the fraction is cut off,
  // so 12345.6 becomes 12345.
  series.micros[c].fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
  if (!e.refusal.empty()) {
    // Starts at "other", the last reason, which the loop leaves out; a refusal text not in the
    // list is counted there.
    std::size_t k = kRefusalReasons.size() - 1;
    for (std::size_t i = 0; i + 1 < kRefusalReasons.size(); ++i)
      if (kRefusalReasons[i] == e.refusal) k = i;
    refusals_[k].fetch_add(1, std::memory_order_relaxed);
  }
}

void Metrics::dropped(http::Drop d) {
  auto i = static_cast<std::size_t>(d);
  // The array has Drop::count slots, so a value at or past the end of the enum is ignored instead
  // of writing outside it.
  if (i < drops_.size()) drops_[i].fetch_add(1, std::memory_order_relaxed);
}

// Each figure has its own source and stays 0 when that source cannot be read, so one failure does
// not spoil the others.
ProcessFigures readProcessFigures() {
  ProcessFigures f;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    // The second number is the resident size in pages, not bytes: 2560 pages of 4096 bytes give
    // 10485760.
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2)
      f.residentBytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(statm);
  }
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(fds))
      if (entry->d_name[0] != '.') ++f.openDescriptors;
    ::closedir(fds);
    // opendir holds a descriptor of its own, which appears in the listing and is gone again after
    // closedir.
    if (f.openDescriptors > 0) --f.openDescriptors;  // the directory being read
  }
  rusage usage{};
  // Seconds and microseconds are added up separately, and the division carries any excess over:
  // 1.7 s user and 0.6 s system give 1 + 1300000 / 1e6 = 2.3.
  if (::getrusage(RUSAGE_SELF, &usage) == 0)
    f.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return f;
}

// Feeds the process-wide series. The overload for an exchange calls this itself, so a request must
// be reported through one of the two, not both.
void Metrics::observe(RouteGroup group, int status, std::uint64_t bytes, double seconds) {
  requests_[static_cast<std::size_t>(group)][classIndex(status)].fetch_add(1, std::memory_order_relaxed);
  buckets_[bucketIndex(seconds)].fetch_add(1, std::memory_order_relaxed);
  durationMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

std::string Metrics::render(const MetricsSnapshot& s) const {
  std::string out;
  out.reserve(4096);
  // Writes the HELP and TYPE lines, which the format wants once per metric name and ahead of its
  // samples; hence the calls stand outside the loops.
  auto head = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  auto value = [&out](std::string_view name, auto v) { out += fmt::format("{} {}\n", name, v); };

  head("zarvo_http_requests_total", "counter", "Requests answered, by route group and status class.");
  // Every pair of group and class is written, zeros included, so these series exist from the first
  // reading and a later rise can be seen as one.
  for (std::size_t g = 0; g < requests_.size(); ++g)
    for (std::size_t c = 0; c < 5; ++c)
      out += fmt::format("zarvo_http_requests_total{{group=\"{}\",status=\"{}xx\"}} {}\n",
                         routeGroupName(static_cast<RouteGroup>(g)), c + 1,
                         requests_[g][c].load(std::memory_order_relaxed));

  head("zarvo_http_request_duration_seconds", "histogram",
       "Time from the request's first byte to the last byte of its answer sent.");
  // The format's buckets are cumulative while the stored ones are separate: stored counts 3, 2, 0
  // are written as 3, 5, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t b = 0; b < kLatencyBuckets.size(); ++b) {
    cumulative += buckets_[b].load(std::memory_order_relaxed);
    out += fmt::format("zarvo_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", kLatencyBuckets[b], cumulative);
  }
  cumulative += buckets_.back().load(std::memory_order_relaxed);
  out += fmt::format("zarvo_http_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  // Stored in microseconds, written in seconds as the metric's name says.
  out += fmt::format("zarvo_http_request_duration_seconds_sum {}\n",
                     static_cast<double>(durationMicros_.load(std::memory_order_relaxed)) / 1e6);
  // The count is the +Inf bucket, so that the two always agree within one text.
  out += fmt::format("zarvo_http_request_duration_seconds_count {}\n", cumulative);

  head("zarvo_http_route_requests_total", "counter",
       "Requests answered, by route (the route table's pattern; none: the server's own answer) and status class.");
  for (std::size_t r = 0; r < routes_.size(); ++r)
    for (std::size_t c = 0; c < 5; ++c)
      out += fmt::format("zarvo_http_route_requests_total{{route=\"{}\",status=\"{}xx\"}} {}\n", labelValue(routes_[r]),
                         c + 1, byRoute_[r].requests[c].load(std::memory_order_relaxed));
  head("zarvo_http_route_request_duration_seconds", "histogram",
       "Time from the request's first byte to the last byte of its answer sent, by route and status class.");
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    for (std::size_t c = 0; c < 5; ++c) {
      const RouteSeries& series = byRoute_[r];
      // A series takes 15 lines (12 bounds, +Inf, sum and count) for each route and class, so
      // unused pairs are left out to keep the text short. The plain request counter above still
      // lists them with 0.
      if (series.requests[c].load(std::memory_order_relaxed) == 0) continue;  // no series until it has one
      std::string labels = fmt::format("route=\"{}\",status=\"{}xx\"", labelValue(routes_[r]), c + 1);
      std::uint64_t sum = 0;
      for (std::size_t b = 0; b < kLatencyBuckets.size(); ++b) {
        sum += series.buckets[c][b].load(std::memory_order_relaxed);
        out += fmt::format("zarvo_http_route_request_duration_seconds_bucket{{{},le=\"{}\"}} {}\n", labels,
                           kLatencyBuckets[b], sum);
      }
      // As in the histogram of all requests, the last slot completes the total, and that total
      // also serves as the count below.
      sum += series.buckets[c].back().load(std::memory_order_relaxed);
      out += fmt::format("zarvo_http_route_request_duration_seconds_bucket{{{},le=\"+Inf\"}} {}\n", labels, sum);
      out += fmt::format("zarvo_http_route_request_duration_seconds_sum{{{}}} {}\n", labels,
                         static_cast<double>(series.micros[c].load(std::memory_order_relaxed)) / 1e6);
      out += fmt::format("zarvo_http_route_request_duration_seconds_count{{{}}} {}\n", labels, sum);
    }
  }
  head("zarvo_http_refused_total", "counter", "Requests the server answered itself with a refusal, by reason.");
  // The names come from a fixed list of plain words and need no escaping, unlike route patterns.
  for (std::size_t i = 0; i < kRefusalReasons.size(); ++i)
    out += fmt::format("zarvo_http_refused_total{{reason=\"{}\"}} {}\n", kRefusalReasons[i],
                       refusals_[i].load(std::memory_order_relaxed));
  head("zarvo_http_connections_dropped_total", "counter", "Connections closed without an answer, by reason.");
  for (std::size_t i = 0; i < drops_.size(); ++i)
    out += fmt::format("zarvo_http_connections_dropped_total{{reason=\"{}\"}} {}\n",
                       http::dropName(static_cast<http::Drop>(i)), drops_[i].load(std::memory_order_relaxed));

  head("zarvo_http_response_bytes_total", "counter", "Body bytes of the answers as sent (compressed when they were).");
  value("zarvo_http_response_bytes_total", bytes_.load(std::memory_order_relaxed));

  // Without a server to ask, these gauges are left out, so that unknown does not read as 0.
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

  // Written whatever the snapshot holds; a field its maker did not fill in appears as 0.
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

  head("zarvo_uploads_refused_total", "counter", "Uploaded files refused: not a picture, or too large.");
  value("zarvo_uploads_refused_total", s.uploadsRefused);
  head("zarvo_image_queue_depth", "gauge", "Pictures waiting for their sized copies to be made in the background.");
  value("zarvo_image_queue_depth", s.imageQueueDepth);
  head("zarvo_image_queue_dropped_total", "counter",
       "Pictures not queued for sized copies because the queue was full (made on first request instead).");
  value("zarvo_image_queue_dropped_total", s.imageQueueDropped);

  // Read anew for each text, so these figures belong to the moment of the request.
  ProcessFigures p = readProcessFigures();
  head("process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  value("process_resident_memory_bytes", p.residentBytes);
  head("process_open_fds", "gauge", "Open file descriptors of the process.");
  value("process_open_fds", p.openDescriptors);
  head("process_cpu_seconds_total", "counter", "Processor time of the process, user and system.");
  value("process_cpu_seconds_total", p.cpuSeconds);
  // The time was taken once, when this Metrics object was built, and stays the same in every text.
  head("process_start_time_seconds", "gauge", "When the process started, in seconds since 1970.");
  value("process_start_time_seconds", started_);
  head("zarvo_build_info", "gauge", "The running program's version and build; always 1.");
  // The facts are in the labels and the value is a constant, as is usual for an info metric. Both
  // texts come from the caller and so are escaped.
  out += fmt::format("zarvo_build_info{{version=\"{}\",build=\"{}\"}} 1\n", labelValue(version_), labelValue(build_));
  // An unset time is left out together with its HELP and TYPE lines; written as 0 it would read as
  // a date in 1970. The backup time below follows the same rule.
  if (s.certificateExpiry) {
    head("zarvo_tls_certificate_expiry_seconds", "gauge",
         "When the served certificate expires, in seconds since 1970.");
    value("zarvo_tls_certificate_expiry_seconds", *s.certificateExpiry);
  }
  if (s.lastBackup) {
    head("zarvo_backup_last_success_seconds", "gauge",
         "When the newest complete backup generation was made, in seconds since 1970.");
    value("zarvo_backup_last_success_seconds", *s.lastBackup);
  }

  head("zarvo_login_failures_total", "counter", "Failed staff logins.");
  value("zarvo_login_failures_total", s.loginFailures);
  head("zarvo_login_refused_total", "counter", "Login attempts refused by the throttle without a password check.");
  value("zarvo_login_refused_total", s.loginRefused);
  head("zarvo_login_throttled_clients", "gauge", "Client addresses (or a user name at an address) refused logins now.");
  value("zarvo_login_throttled_clients", s.throttledClients);

  // With the log off both counters are absent, which tells that state apart from a log that has
  // written nothing yet.
  if (s.accessLogOn) {
    head("zarvo_access_log_lines_total", "counter", "Access log lines written.");
    value("zarvo_access_log_lines_total", s.accessLogWritten);
    head("zarvo_access_log_dropped_total", "counter", "Access log lines dropped while the writer was behind.");
    value("zarvo_access_log_dropped_total", s.accessLogDropped);
  }
  return out;
}

}  // namespace zarvo::ops
