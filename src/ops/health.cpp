/*
 * Answers the operator's health, readiness and metrics requests. Each of the three handlers first
 * forbids caching, then passes the access check and the method check, and only then does its work.
 * Readiness goes through a probe that runs the database check on a detached thread and lets
 * concurrent callers wait for one shared result, within a time limit.
 */
#include "ops/health.hpp"

#include <thread>

#include <boost/asio/ip/address.hpp>

#include "http/status.hpp"

namespace zarvo::ops {

bool isLocalOrTrusted(std::string_view peer, const http::TrustedProxies& trusted) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(http::peerAddress(peer), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address.is_loopback() || trusted.contains(address);
}

ReadinessProbe::ReadinessProbe(db::Database& db, std::chrono::milliseconds limit, std::string writeCheck)
    : db_(db), limit_(limit), writeCheck_(std::move(writeCheck)), state_(std::make_shared<State>()) {}

namespace {

// The database answers a query and, with a write check, takes a write (rolled back).
bool databaseReady(db::Database& db, const std::string& writeCheck) {
  bool answered = false;
  if (auto rows = db.query("SELECT 1")) {
    for (;;) {
      auto more = (*rows)->next();
      if (!more) break;
      if (!*more) {
        // Reaching the end of the rows without an error is what counts; a failed read leaves this
        // false.
        answered = true;
        break;
      }
    }
  }
  if (!answered || writeCheck.empty()) return answered;
  auto tx = db.begin();
  if (!tx) return false;
  bool wrote = (*tx)->exec(writeCheck).has_value();
  (*tx)->rollback();
  return wrote;
}

}  // namespace

bool ReadinessProbe::ready() {
  std::unique_lock lock(state_->mu);
  if (!state_->running) {
    state_->running = true;
    // The thread shares ownership of the state, so a check that outlasts its caller, or the probe
    // itself, can still report its end. The database is held by reference and must outlive the
    // check.
    std::thread([state = state_, &db = db_, writeCheck = writeCheck_] {
      bool ok = false;
      try {
        ok = databaseReady(db, writeCheck);
      } catch (...) {
        ok = false;
      }
      {
        std::lock_guard l(state->mu);
        state->running = false;
        state->lastOk = ok;
        ++state->finished;
      }
      state->done.notify_all();
    }).detach();
  }
  // Read under the lock, which the check needs in order to finish, so its end cannot be missed:
  // from 7 the wait is over at 8, even if another check is running by then.
  std::uint64_t seen = state_->finished;
  if (!state_->done.wait_for(lock, limit_, [&] { return state_->finished != seen; })) return false;
  return state_->lastOk;
}

namespace {

// Refuses a peer outside the access rule with the not-found reply; true when allowed.
bool admitted(const OpsRoutes& routes, http::Request& r, http::ResponseWriter& w) {
  if (routes.access == OpsAccess::any || isLocalOrTrusted(r.remoteAddress, routes.trusted)) return true;
  http::notFound(w);
  return false;
}

// Only GET and HEAD; anything else gets 405 with the methods allowed.
bool readOnly(http::Request& r, http::ResponseWriter& w) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.headers().set("Allow", "GET, HEAD");
  http::errorReply(w, http::status::methodNotAllowed, "method not allowed");
  return false;
}

void plain(http::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(body);
}

}  // namespace

void handleHealth(const OpsRoutes& routes, http::Request& r, http::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  // Access is checked before the method, so an outsider's POST gets the not-found reply and not a
  // 405 that would show the route exists.
  if (!admitted(routes, r, w) || !readOnly(r, w)) return;
  plain(w, http::status::ok, "ok\n");
}

void handleReady(const OpsRoutes& routes, http::Request& r, http::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  if (!admitted(routes, r, w) || !readOnly(r, w)) return;
  // Without a probe the answer is 503.
  if (routes.probe && routes.probe->ready())
    plain(w, http::status::ok, "ready\n");
  else
    plain(w, http::status::serviceUnavailable, "database not answering\n");
}

void handleMetrics(const OpsRoutes& routes, http::Request& r, http::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  if (!admitted(routes, r, w) || !readOnly(r, w)) return;
  MetricsSnapshot s = routes.snapshot ? routes.snapshot() : MetricsSnapshot{};
  std::string text = routes.metrics ? routes.metrics->render(s) : std::string();
  w.headers().set("Content-Type", std::string(kMetricsContentType));
  w.writeHeader(http::status::ok);
  w.write(text);
}

void handleOpsOther(http::Request&, http::ResponseWriter& w) {
  w.headers().set("Cache-Control", "no-store");
  http::notFound(w);
}

}  // namespace zarvo::ops
