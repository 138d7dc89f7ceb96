#include "server/request_log.hpp"

#include <chrono>

#include "auth/session.hpp"

namespace zarvo::server {
namespace {

// The logged-in staff member's user name, or empty for a visitor.
std::string staffUser(http::Request& r) {
  // Only a request that carries the session cookie can belong to a staff member; for
  // the others the cookie is not even looked for.
  if (r.headers.get("Cookie").find(auth::kSessionCookieName) == std::string_view::npos) return {};
  const auth::Session& s = auth::getSession(r);
  const std::string* id = s.find(auth::kSessionUserId);
  if (!id || id->empty()) return {};
  const std::string* name = s.find(auth::kSessionUserName);
  return name && !name->empty() ? *name : *id;
}

}  // namespace

http::AroundHandler observed() {
  return [](http::Request& r, http::ResponseWriter& w,
            const std::function<void(http::Request&, http::ResponseWriter&)>& inner) {
    // Named once the handler is done (a login names the member it let in), also when
    // it threw (the server then answers 500).
    struct Naming {
      http::Request& r;
      ~Naming() {
        try {
          r.user = staffUser(r);
        } catch (...) {
        }
      }
    } naming{r};
    inner(r, w);
  };
}

http::ExchangeObserver recorder(ops::Metrics& metrics, ops::AccessLog* log) {
  http::ExchangeObserver o;
  o.answered = [&metrics, log](const http::Exchange& x) {
    metrics.observe(x);
    if (!log) return;
    ops::AccessEntry e;
    e.client = std::string(x.client);
    e.time = x.arrived;
    e.method = std::string(x.method);
    e.target = std::string(x.target);
    e.version = x.version;
    e.status = x.status;
    e.bytes = x.bodyBytes;
    e.durationMs = std::chrono::duration<double, std::milli>(x.duration).count();
    if (x.request) {
      e.referrer = std::string(x.request->headers.get("Referer"));
      e.userAgent = std::string(x.request->headers.get("User-Agent"));
      e.user = x.request->user;
    }
    log->record(e);
  };
  o.dropped = [&metrics](http::Drop d) { metrics.dropped(d); };
  return o;
}

}  // namespace zarvo::server
