// zarvo-web: start-up only. Settings, the session store, the database pool and its
// check, the route table, then serving until serving fails.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/revocation.hpp"
#include "auth/session.hpp"
#include "auth/standing.hpp"
#include "auth/throttle.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "content/upload.hpp"
#include "content/promotion_update.hpp"
#include "content/withdrawn.hpp"
#include "db/database.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "ops/access_log.hpp"
#include "ops/backup.hpp"
#include "ops/health.hpp"
#include "ops/metrics.hpp"
#include "ops/service_manager.hpp"
#include "ops/strip_location.hpp"
#include "pagedata/schedule.hpp"
#include "server/request_log.hpp"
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

constexpr const char* kToolUsage =
    "usage: zarvo-web backup DIR [--keep N] [--settings FILE]\n"
    "       zarvo-web restore DIR [--settings FILE]\n"
    "       zarvo-web images --orphans [--archive DIR] [--allow-empty-database] [--settings FILE]\n"
    "       zarvo-web images --strip-location [--settings FILE]\n";

int toolUsage(const std::string& problem) {
  std::fputs(("zarvo-web: " + problem + "\n" + kToolUsage).c_str(), stderr);
  return 2;
}

// The operator's commands: backup, restore, images. Settings come as for serving (the
// environment and --settings FILE); the session key is not needed.
int runTool(const std::string& tool, std::vector<std::string> args, const std::vector<std::string>& env) {
  using namespace zarvo;
  std::vector<std::string> settingArgs;
  std::vector<std::string> rest;
  std::optional<std::string> archive;
  std::optional<std::size_t> keep;
  bool orphans = false;
  bool allowEmpty = false;
  bool stripLocation = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      std::string prefix = std::string(name) + "=";
      if (a.starts_with(prefix)) return a.substr(prefix.size());
      if (a == name && i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (a == "--settings" || a.starts_with("--settings=")) {
      auto v = value("--settings");
      if (!v) return toolUsage("--settings needs a file");
      settingArgs.push_back("--settings=" + *v);
    } else if (tool == "images" && a == "--orphans") {
      orphans = true;
    } else if (tool == "images" && a == "--allow-empty-database") {
      allowEmpty = true;
    } else if (tool == "images" && a == "--strip-location") {
      stripLocation = true;
    } else if (tool == "images" && (a == "--archive" || a.starts_with("--archive="))) {
      archive = value("--archive");
      if (!archive || archive->empty()) return toolUsage("--archive needs a folder");
    } else if (tool == "backup" && (a == "--keep" || a.starts_with("--keep="))) {
      auto v = value("--keep");
      auto n = v ? base::parseDecimal<std::size_t>(*v) : std::nullopt;
      if (!n || *n == 0 || *n > 10000) return toolUsage("--keep needs a number of generations from 1");
      keep = *n;
    } else if (a.starts_with("-")) {
      return toolUsage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  auto settings = server::loadSettings(settingArgs, env, server::SettingsUse::tool);
  if (!settings) {
    std::fputs(("zarvo-web: Invalid settings: " + settings.error().message + "\n").c_str(), stderr);
    return 1;
  }
  ops::SiteLocation site{settings->dbConnection, settings->siteDir};
  if (tool == "backup") {
    if (rest.size() != 1) return toolUsage("backup needs one folder");
    std::error_code ec;
    auto target = server::pathOutsideSite("the backup folder", rest[0], settings->siteDir, std::filesystem::current_path(ec));
    if (!target) {
      std::fputs(("zarvo-web: " + target.error().message + "\n").c_str(), stderr);
      return 1;
    }
    return ops::runBackup(site, {*target, keep.value_or(0)});
  }
  if (tool == "restore") {
    if (rest.size() != 1) return toolUsage("restore needs one folder");
    return ops::runRestore(site, rest[0]);
  }
  if (stripLocation && !orphans && !archive && rest.empty()) return ops::runStripLocation(site);
  if (!orphans || stripLocation || !rest.empty()) return toolUsage("images needs --orphans or --strip-location");
  ops::OrphanOptions options;
  if (archive) options.archive = *archive;
  options.allowEmptyDatabase = allowEmpty;
  return ops::runOrphans(site, options);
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

  if (!args.empty() && (args[0] == "backup" || args[0] == "restore" || args[0] == "images"))
    return runTool(args[0], std::vector<std::string>(args.begin() + 1, args.end()), env);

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
  auth::ThrottleSettings throttle;
  throttle.window = std::chrono::seconds(settings->loginWindow);
  throttle.addressLimit = static_cast<unsigned>(settings->loginAddressLimit);
  throttle.userLimit = static_cast<unsigned>(settings->loginUserLimit);
  auth::initLoginThrottle(throttle);

  auto db = db::open(settings->dbConnection, {std::chrono::seconds(settings->dbConnectTimeout),
                                               static_cast<std::size_t>(settings->dbIdleConnections)});
  if (!db) base::fatal("Error opening database: " + db.error().message);

  // Withdrawn pictures go outside the site folder (the settings refuse a folder inside
  // it), by default beside it.
  if (!settings->withdrawnDir.empty()) {
    content::setWithdrawnDir(settings->withdrawnDir);
  } else {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Absolute, without "." or ".." elements or a trailing "/", so that its parent is the
    // folder that holds it.
    fs::path site =
        fs::weakly_canonical(fs::absolute(settings->siteDir.empty() ? "." : settings->siteDir), ec).lexically_normal();
    while (!site.has_filename() && site != site.root_path()) site = site.parent_path();
    content::setWithdrawnDir(site.parent_path() / "withdrawn");
  }

  if (!settings->siteDir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(settings->siteDir, ec);
    if (ec) base::fatal("Cannot enter site directory " + settings->siteDir + ": " + ec.message());
  }

  if (auto ok = (*db)->ping(); !ok) base::fatal("Cannot connect to database: " + ok.error().message);
  printLine("Successfully connected to SQL Server!");

  // The access log, when one is kept, is opened before serving so that a wrong path
  // stops the start with a clear line.
  std::unique_ptr<ops::AccessLog> accessLog;
  if (settings->accessLog != "off") {
    auto opened = ops::AccessLog::open(settings->accessLog, *ops::parseAccessLogFormat(settings->accessLogFormat));
    if (!opened) base::fatal("Invalid access log setting: " + opened.error().message);
    accessLog = std::move(*opened);
  }
  // SIGUSR1 opens the access log file again (after logrotate moved it); without an
  // access log it does nothing rather than end the process.
  if (accessLog)
    ops::reopenOnUser1(*accessLog);
  else
    ::signal(SIGUSR1, SIG_IGN);

  auto opsRoutes = std::make_shared<ops::OpsRoutes>();
  opsRoutes->access = settings->opsAccess == "any" ? ops::OpsAccess::any : ops::OpsAccess::local;
  opsRoutes->trusted = settings->trustedProxies;
  // Ready means the content table takes a write, not only that the database answers: a
  // statement that changes no row, in a transaction that is rolled back.
  opsRoutes->probe = std::make_shared<ops::ReadinessProbe>(
      **db, std::chrono::seconds(2), "UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_STATUS = PN_STATUS WHERE 1 = 0");
  db::Database* pool = db->get();
  ops::AccessLog* logPtr = accessLog.get();
  auto monitor = std::make_shared<http::ServerMonitor>();
  opsRoutes->snapshot = [pool, logPtr, monitor, tls, backupDir = settings->backupDir] {
    ops::MetricsSnapshot s;
    if (auto load = monitor->load()) {
      s.haveServer = true;
      s.openConnections = load->connections;
      s.workersBusy = load->workersBusy;
      s.workersQueued = load->workersQueued;
      s.workerThreads = load->workerThreads;
    }
    auto p = pool->poolStats();
    s.dbInUse = p.inUse;
    s.dbIdle = p.idle;
    s.dbWaits = p.waits;
    s.dbFailures = p.failures;
    auto logins = auth::loginThrottle().counts(auth::LoginThrottle::Clock::now());
    s.loginFailures = logins.failures;
    s.loginRefused = logins.refused;
    s.throttledClients = logins.refusingKeys;
    s.uploadsStored = content::uploadCounters().stored.load(std::memory_order_relaxed);
    s.uploadBytes = content::uploadCounters().bytes.load(std::memory_order_relaxed);
    s.uploadsRefused = content::uploadCounters().refused.load(std::memory_order_relaxed);
    auto queue = images::queueStats();
    s.imageQueueDepth = queue.depth;
    s.imageQueueDropped = queue.dropped;
    if (tls) s.certificateExpiry = tls->expiresAt();
    if (!backupDir.empty()) s.lastBackup = ops::newestBackupTime(backupDir);
    if (logPtr) {
      s.accessLogOn = true;
      s.accessLogWritten = logPtr->written();
      s.accessLogDropped = logPtr->dropped();
    }
    return s;
  };

  if (auto ok = images::start(settings->imageWorkers); !ok) base::fatal("Cannot start making pictures: " + ok.error().message);
  content::setMaxImageBytes(settings->maxImageBytes);
  auth::initRevocationList(**db);
  auth::refreshRevocations(std::chrono::seconds(settings->staffRecheck));
  auth::initStaffStanding(**db, std::chrono::seconds(settings->staffRecheck));
  content::setDateEndColumn(pagedata::probeDateEndColumn(**db));

  http::Router router;
  server::ReplyPolicy policy;
  policy.address = {settings->publicOrigin, tls != nullptr};
  if (tls) policy.hstsMaxAge = settings->hstsMaxAge;
  server::registerRoutes(router, **db, policy);
  server::registerOpsRoutes(router, opsRoutes);
  auto metrics = std::make_shared<ops::Metrics>(router.patterns(), ZARVO_VERSION, ZARVO_BUILD);
  opsRoutes->metrics = metrics;

  printLine("✅ Server running at " + localAddress(settings->listen, tls != nullptr));

  http::ServerOptions options;
  options.listen = settings->listen;
  options.tls = tls;
  options.trustedProxies = settings->trustedProxies;
  options.route = [&router](const http::Request& r) { return router.match(r); };
  options.formBodyLimit = settings->formBodyLimit;
  // A staff form's fields are bounded as a URL-encoded body is; its pictures by the image limit.
  options.spoolBodyLimit = content::largestStaffForm(settings->formBodyLimit);
  options.connectionsPerClient = settings->connectionsPerClient;
  options.headerMemory = settings->headerMemory;
  options.bodyMemory = settings->bodyMemory;
  options.headerTimeout = settings->headerTimeout;
  options.keepAliveTimeout = settings->keepAliveTimeout;
  options.bodyTimeout = settings->bodyTimeout;
  options.sendTimeout = settings->sendTimeout;
  options.stopGrace = settings->stopTimeout;
  options.maxConnections = settings->maxConnections;
  options.workerThreads = settings->workers;
  std::size_t cores = base::usableCores();
  options.loops = settings->loops != 0 ? settings->loops : cores;
  options.stopOnSignals = true;
  options.monitor = monitor;
  // systemd (Type=notify): ready once listening, told when the orderly stop begins, and
  // its watchdog fed only while every event loop keeps turning.
  options.onListening = [monitor, loops = options.loops, cores, fixed = settings->loops != 0](unsigned short) {
    base::logf("http: {} event loop{} ({} core{} usable{})", loops, loops == 1 ? "" : "s", cores,
               cores == 1 ? "" : "s", fixed ? ", set by ZARVO_LOOPS" : "");
    ops::notifyReady();
    ops::startWatchdog([monitor](std::chrono::milliseconds maxAge) { return monitor->loopsTurning(maxAge); });
  };
  options.onStopping = [] { ops::notifyStopping(); };
  options.around = server::observed();
  options.observer = server::recorder(*metrics, accessLog.get());
  auto error = http::serve(options, [&router](http::Request& r, http::ResponseWriter& w) { router.serve(r, w); });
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
