// The pieces the start sequence joins together, made from the settings.
#include "server/wiring.hpp"

#include <signal.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "auth/throttle.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "content/upload.hpp"
#include "images/images.hpp"
#include "ops/backup.hpp"
#include "ops/service_manager.hpp"

namespace zarvo::server {

namespace fs = std::filesystem;

fs::path withdrawnFolder(const Settings& settings) {
  if (!settings.withdrawnDir.empty()) return settings.withdrawnDir;
  std::error_code ec;
  // Absolute, without "." or ".." elements or a trailing "/", so that its parent is the
  // folder that holds it.
  fs::path site =
      fs::weakly_canonical(fs::absolute(settings.siteDir.empty() ? "." : settings.siteDir), ec).lexically_normal();
  while (!site.has_filename() && site != site.root_path()) site = site.parent_path();
  return site.parent_path() / "withdrawn";
}

std::shared_ptr<ops::OpsRoutes> opsRoutes(const Settings& settings, db::Database& db) {
  auto routes = std::make_shared<ops::OpsRoutes>();
  routes->access = settings.opsAccess == "any" ? ops::OpsAccess::any : ops::OpsAccess::local;
  routes->trusted = settings.trustedProxies;
  // Ready means the content table takes a write, not only that the database answers: a
  // statement that changes no row, in a transaction that is rolled back.
  routes->probe = std::make_shared<ops::ReadinessProbe>(
      db, std::chrono::seconds(2), "UPDATE CONFIG.dbo.NEWQZT_PROMOTION_NEWS SET PN_STATUS = PN_STATUS WHERE 1 = 0");
  return routes;
}

std::function<ops::MetricsSnapshot()> metricsSnapshot(db::Database& pool, ops::AccessLog* accessLog,
                                                      std::shared_ptr<http::ServerMonitor> monitor,
                                                      std::shared_ptr<http::TlsContext> tls, std::string backupDir) {
  return [pool = &pool, logPtr = accessLog, monitor = std::move(monitor), tls = std::move(tls),
          backupDir = std::move(backupDir)] {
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
}

void startLoginThrottle(const Settings& settings) {
  auth::ThrottleSettings throttle;
  throttle.window = std::chrono::seconds(settings.loginWindow);
  throttle.addressLimit = static_cast<unsigned>(settings.loginAddressLimit);
  throttle.userLimit = static_cast<unsigned>(settings.loginUserLimit);
  auth::initLoginThrottle(throttle);
}

std::unique_ptr<ops::AccessLog> openAccessLog(const Settings& settings) {
  std::unique_ptr<ops::AccessLog> accessLog;
  if (settings.accessLog != "off") {
    auto opened = ops::AccessLog::open(settings.accessLog, *ops::parseAccessLogFormat(settings.accessLogFormat));
    if (!opened) base::fatal("Invalid access log setting: " + opened.error().message);
    accessLog = std::move(*opened);
  }
  // SIGUSR1 opens the access log file again (after logrotate moved it); without an
  // access log it does nothing rather than end the process.
  if (accessLog)
    ops::reopenOnUser1(*accessLog);
  else
    ::signal(SIGUSR1, SIG_IGN);
  return accessLog;
}

ReplyPolicy replyPolicy(const Settings& settings, bool tls) {
  ReplyPolicy policy;
  policy.address = {settings.publicOrigin, tls};
  if (tls) policy.hstsMaxAge = settings.hstsMaxAge;
  return policy;
}

http::ServerOptions serverOptions(const Settings& settings, std::shared_ptr<http::TlsContext> tls,
                                  std::shared_ptr<http::ServerMonitor> monitor) {
  http::ServerOptions options;
  options.listen = settings.listen;
  options.tls = tls;
  options.trustedProxies = settings.trustedProxies;
  options.formBodyLimit = settings.formBodyLimit;
  // A staff form's fields are bounded as a URL-encoded body is; its pictures by the image limit.
  options.spoolBodyLimit = content::largestStaffForm(settings.formBodyLimit);
  options.connectionsPerClient = settings.connectionsPerClient;
  options.headerMemory = settings.headerMemory;
  options.bodyMemory = settings.bodyMemory;
  options.headerTimeout = settings.headerTimeout;
  options.keepAliveTimeout = settings.keepAliveTimeout;
  options.bodyTimeout = settings.bodyTimeout;
  options.sendTimeout = settings.sendTimeout;
  options.stopGrace = settings.stopTimeout;
  options.maxConnections = settings.maxConnections;
  options.workerThreads = settings.workers;
  std::size_t cores = base::usableCores();
  options.loops = settings.loops != 0 ? settings.loops : cores;
  options.stopOnSignals = true;
  options.monitor = monitor;
  // systemd (Type=notify): ready once listening, told when the orderly stop begins, and
  // its watchdog fed only while every event loop keeps turning.
  options.onListening = [monitor, loops = options.loops, cores, fixed = settings.loops != 0](unsigned short) {
    base::logf("http: {} event loop{} ({} core{} usable{})", loops, loops == 1 ? "" : "s", cores, cores == 1 ? "" : "s",
               fixed ? ", set by ZARVO_LOOPS" : "");
    ops::notifyReady();
    ops::startWatchdog([monitor](std::chrono::milliseconds maxAge) { return monitor->loopsTurning(maxAge); });
  };
  options.onStopping = [] { ops::notifyStopping(); };
  return options;
}

}  // namespace zarvo::server
