#include "server/request_log.hpp"

#include <chrono>
#include <exception>

#include "auth/session.hpp"
#include "http/status.hpp"

namespace zarvo::server {
namespace {

// Passes everything on to the server's writer and counts the body bytes on the way.
class CountingWriter final : public http::ResponseWriter {
 public:
  explicit CountingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Headers& headers() override { return inner_.headers(); }
  void writeHeader(int status) override { inner_.writeHeader(status); }
  bool write(std::string_view bytes) override {
    bool ok = inner_.write(bytes);
    if (ok) bytes_ += bytes.size();
    return ok;
  }
  bool sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    bool ok = inner_.sendFile(fd, offset, length);
    if (ok) bytes_ += length;
    return ok;
  }
  bool headerWritten() const override { return inner_.headerWritten(); }
  int status() const override { return inner_.status(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  http::ResponseWriter& inner_;
  std::uint64_t bytes_ = 0;
};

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

http::AroundHandler observed(ops::Metrics& metrics, ops::AccessLog* log) {
  return [&metrics, log](http::Request& r, http::ResponseWriter& w,
                         const std::function<void(http::Request&, http::ResponseWriter&)>& inner) {
    auto wall = std::chrono::system_clock::now();
    auto started = std::chrono::steady_clock::now();
    CountingWriter counting(w);
    struct Record {
      http::Request& r;
      CountingWriter& w;
      ops::Metrics& metrics;
      ops::AccessLog* log;
      std::chrono::system_clock::time_point wall;
      std::chrono::steady_clock::time_point started;
      // Runs when the handler returns or throws (the server then answers 500).
      ~Record() {
        try {
          write();
        } catch (...) {
        }
      }
      void write() {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // No status written: an empty 200 once the handler returned, a 500 when it threw.
        int status = w.status() != 0 ? w.status() : (std::uncaught_exceptions() > 0 ? http::status::internalServerError : http::status::ok);
        metrics.observe(ops::routeGroupOf(r.path), status, w.bytes(), seconds);
        if (!log) return;
        ops::AccessEntry e;
        e.client = r.clientAddress;
        e.time = wall;
        e.method = r.method;
        e.target = r.target;
        e.version = r.version;
        e.status = status;
        e.bytes = w.bytes();
        e.durationMs = seconds * 1000;
        e.referrer = std::string(r.headers.get("Referer"));
        e.userAgent = std::string(r.headers.get("User-Agent"));
        e.user = staffUser(r);
        log->record(e);
      }
    } record{r, counting, metrics, log, wall, started};
    inner(r, counting);
  };
}

}  // namespace zarvo::server
