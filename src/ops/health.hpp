#pragma once
// The operator's routes, outside the page names: GET /-/health (200 while the process
// serves), GET /-/ready (200 when the database answers a trivial statement within a
// short time, else 503) and GET /-/metrics (the process's numbers). Their answers are
// never stored by a cache. They may be limited to peers on the loopback interface and
// trusted proxies; anyone else gets the plain not-found reply, as for a path that does
// not exist.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "db/database.hpp"
#include "http/client_address.hpp"
#include "http/response.hpp"
#include "ops/metrics.hpp"

namespace zarvo::ops {

// Whether the routes answer everyone or only local peers and trusted proxies.
enum class OpsAccess { any, local };

// True for a connection peer ("address:port") on the loopback interface or listed as a
// trusted proxy. The forwarded address plays no part: the peer is what connects.
bool isLocalOrTrusted(std::string_view peer, const http::TrustedProxies& trusted);

// Asks the database whether it answers, at most one check at a time: a caller that
// arrives while a check runs waits for that check. A check that has not ended within
// the limit counts as not ready; it is left to end by itself, and the next caller waits
// for it (again within the limit) rather than starting another.
class ReadinessProbe {
 public:
  // `writeCheck`, when given, is a statement that changes nothing: ready then also
  // means that the database takes a write (it runs in a transaction that is rolled back),
  // not only that it answers.
  ReadinessProbe(db::Database& db, std::chrono::milliseconds limit, std::string writeCheck = {});
  bool ready();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    bool running = false;
    std::uint64_t finished = 0;  // checks ended so far
    bool lastOk = false;
  };
  db::Database& db_;
  std::chrono::milliseconds limit_;
  std::string writeCheck_;
  std::shared_ptr<State> state_;
};

struct OpsRoutes {
  OpsAccess access = OpsAccess::local;
  http::TrustedProxies trusted;
  std::shared_ptr<ReadinessProbe> probe;
  std::shared_ptr<Metrics> metrics;
  std::function<MetricsSnapshot()> snapshot;  // the gauges of the moment
};

void handleHealth(const OpsRoutes& routes, http::Request& r, http::ResponseWriter& w);
void handleReady(const OpsRoutes& routes, http::Request& r, http::ResponseWriter& w);
void handleMetrics(const OpsRoutes& routes, http::Request& r, http::ResponseWriter& w);
// Every other path under "/-/": not found.
void handleOpsOther(http::Request& r, http::ResponseWriter& w);

}  // namespace zarvo::ops
