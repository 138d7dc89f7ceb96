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
#include "auth/standing.hpp"
#include "base/log.hpp"
#include "content/promotion_update.hpp"
#include "content/upload.hpp"
#include "content/withdrawn.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "images/images.hpp"
#include "ops/access_log.hpp"
#include "ops/metrics.hpp"
#include "pagedata/schedule.hpp"
#include "server/request_log.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"
#include "server/tools.hpp"
#include "server/wiring.hpp"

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
  if (args.size() == 1 && args[0] == "--version") {
    printLine(std::string("zarvo-web ") + ZARVO_VERSION + " (build " + ZARVO_BUILD + ")");
    return 0;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);

  if (server::isToolCommand(args))
    return server::runTool(args[0], std::vector<std::string>(args.begin() + 1, args.end()), env);

  auto settings = server::loadSettings(args, env);
  if (!settings) base::fatal("Invalid settings: " + settings.error().message);
  for (const std::string& name : settings->unknownNames)
    base::logf("Warning: {} is not a setting of zarvo-web and is ignored (misspelt?)", name);

  std::shared_ptr<http::TlsContext> tls;
  if (!settings->tlsCert.empty()) {
    auto loaded = http::TlsContext::load(settings->tlsCert, settings->tlsKey);
    if (!loaded) base::fatal("Invalid TLS settings: " + loaded.error().message);
    tls = *loaded;
    tls->warnIfExpiring();
  }

  auth::initSessionStore(settings->sessionKey);
  server::startLoginThrottle(*settings);

  auto db = db::open(settings->dbConnection, {std::chrono::seconds(settings->dbConnectTimeout),
                                              static_cast<std::size_t>(settings->dbIdleConnections)});
  if (!db) base::fatal("Error opening database: " + db.error().message);

  content::setWithdrawnDir(server::withdrawnFolder(*settings));

  if (!settings->siteDir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(settings->siteDir, ec);
    if (ec) base::fatal("Cannot enter site directory " + settings->siteDir + ": " + ec.message());
  }

  if (auto ok = (*db)->ping(); !ok) base::fatal("Cannot connect to database: " + ok.error().message);
  printLine("Successfully connected to SQL Server!");

  // Opened before serving, so that a wrong path stops the start with a clear line.
  std::unique_ptr<ops::AccessLog> accessLog = server::openAccessLog(*settings);

  auto opsRoutes = server::opsRoutes(*settings, **db);
  auto monitor = std::make_shared<http::ServerMonitor>();
  opsRoutes->snapshot = server::metricsSnapshot(**db, accessLog.get(), monitor, tls, settings->backupDir);

  if (auto ok = images::start(settings->imageWorkers); !ok)
    base::fatal("Cannot start making pictures: " + ok.error().message);
  content::setMaxImageBytes(settings->maxImageBytes);
  auth::initRevocationList(**db);
  auth::refreshRevocations(std::chrono::seconds(settings->staffRecheck));
  auth::initStaffStanding(**db, std::chrono::seconds(settings->staffRecheck));
  content::setDateEndColumn(pagedata::probeDateEndColumn(**db));

  http::Router router;
  server::registerRoutes(router, **db, server::replyPolicy(*settings, tls != nullptr));
  server::registerOpsRoutes(router, opsRoutes);
  auto metrics = std::make_shared<ops::Metrics>(router.patterns(), ZARVO_VERSION, ZARVO_BUILD);
  opsRoutes->metrics = metrics;

  printLine("✅ Server running at " + localAddress(settings->listen, tls != nullptr));

  http::ServerOptions options = server::serverOptions(*settings, tls, monitor);
  options.route = [&router](const http::Request& r) { return router.match(r); };
  options.around = server::observed();
  options.observer = server::recorder(*metrics, accessLog.get());
  auto error = http::serve(options);
  if (!error.message.empty()) base::fatal(error.message);
  // An orderly stop: the requests in flight are done (or were cut off after the grace
  // period, their handlers possibly still running), so the process ends here, once the
  // access log has written what it holds (it stays open for handlers still running).
  if (accessLog) accessLog->flush();
  base::flushLog();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
