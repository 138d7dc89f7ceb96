// zarvo-web: start-up only. Settings, the session store, the database pool and its
// check, the route table, then serving until serving fails.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "auth/throttle.hpp"
#include "base/log.hpp"
#include "content/upload.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "images/images.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"

extern char** environ;

namespace {

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "http://localhost:9900" for ":9900", "0.0.0.0:9900" or "127.0.0.1:9900"; https with TLS.
std::string localAddress(const std::string& listen, bool tls) {
  auto colon = listen.rfind(':');
  std::string port = colon == std::string::npos ? listen : listen.substr(colon + 1);
  return (tls ? "https://localhost:" : "http://localhost:") + port;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarvo;
  // Handlers run on many worker threads; by default the allocator gives each thread
  // group an arena of its own that keeps its freed pages, which after a burst of large
  // pages left the process holding several times the memory it needs. Two arenas keep
  // the contention low on the cores we have while that memory is shared.
  ::mallopt(M_ARENA_MAX, 2);
  // Blocks of 256 KiB and more (large request headers, large pages) come from the system
  // and go back to it when freed. Left to itself the allocator raises this threshold
  // after such a block is freed, and the next ones then stay in the heap: a burst of
  // large headers left the process holding several times its budget for them.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  base::startLog();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  auto settings = server::loadSettings(args, env);
  if (!settings) base::fatal("Invalid settings: " + settings.error().message);

  std::shared_ptr<http::TlsContext> tls;
  if (!settings->tlsCert.empty()) {
    auto loaded = http::TlsContext::load(settings->tlsCert, settings->tlsKey);
    if (!loaded) base::fatal("Invalid TLS settings: " + loaded.error().message);
    tls = *loaded;
  }

  auth::initSessionStore(settings->sessionKey);
  auth::ThrottleSettings throttle;
  throttle.window = std::chrono::seconds(settings->loginWindow);
  throttle.addressLimit = static_cast<unsigned>(settings->loginAddressLimit);
  throttle.userLimit = static_cast<unsigned>(settings->loginUserLimit);
  auth::initLoginThrottle(throttle);

  auto db = db::open(settings->dbConnection, {std::chrono::seconds(settings->dbConnectTimeout),
                                               static_cast<std::size_t>(settings->dbIdleConnections)});
  if (!db) base::fatal("Error opening database: " + db.error().message);

  if (!settings->siteDir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(settings->siteDir, ec);
    if (ec) base::fatal("Cannot enter site directory " + settings->siteDir + ": " + ec.message());
  }

  if (auto ok = (*db)->ping(); !ok) base::fatal("Cannot connect to database: " + ok.error().message);
  printLine("Successfully connected to SQL Server!");

  if (auto ok = images::start(settings->imageWorkers); !ok) base::fatal("Cannot start making pictures: " + ok.error().message);
  content::setMaxImageBytes(settings->maxImageBytes);
  auth::initRevocationList(**db);

  http::Router router;
  server::ReplyPolicy policy;
  policy.address = {settings->publicOrigin, tls != nullptr};
  if (tls) policy.hstsMaxAge = settings->hstsMaxAge;
  server::registerRoutes(router, **db, policy);

  printLine("✅ Server running at " + localAddress(settings->listen, tls != nullptr));

  http::ServerOptions options;
  options.listen = settings->listen;
  options.tls = tls;
  options.trustedProxies = settings->trustedProxies;
  options.route = [&router](const http::Request& r) { return router.match(r); };
  options.formBodyLimit = settings->formBodyLimit;
  options.connectionsPerClient = settings->connectionsPerClient;
  options.headerMemory = settings->headerMemory;
  options.headerTimeout = settings->headerTimeout;
  options.keepAliveTimeout = settings->keepAliveTimeout;
  options.bodyTimeout = settings->bodyTimeout;
  options.sendTimeout = settings->sendTimeout;
  options.stopGrace = settings->stopTimeout;
  options.maxConnections = settings->maxConnections;
  options.workerThreads = settings->workers;
  options.stopOnSignals = true;
  auto error = http::serve(options, [&router](http::Request& r, http::ResponseWriter& w) { router.serve(r, w); });
  if (!error.message.empty()) base::fatal(error.message);
  // An orderly stop: the requests in flight are done (or were cut off after the grace
  // period, their handlers possibly still running), so the process ends here.
  base::flushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
