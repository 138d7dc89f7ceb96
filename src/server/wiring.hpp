#pragma once
// The pieces the start sequence joins together, made from the settings: where withdrawn
// pictures go, the login throttle, the access log, the operator's routes and the numbers
// they show, the reply policy, the server's options.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/database.hpp"
#include "http/server.hpp"
#include "http/server_monitor.hpp"
#include "http/tls.hpp"
#include "ops/access_log.hpp"
#include "ops/health.hpp"
#include "ops/metrics.hpp"
#include "server/routes.hpp"
#include "server/settings.hpp"

namespace zarvo::server {

// The folder withdrawn pictures go to: the setting, or by default "withdrawn" beside the
// site folder (the settings refuse one inside it). Read before the process enters the
// site folder.
std::filesystem::path withdrawnFolder(const Settings& settings);

// The operator's routes: who may ask, the proxies trusted, and the readiness probe, a
// statement on the content table that changes no row. The numbers are added by the caller.
std::shared_ptr<ops::OpsRoutes> opsRoutes(const Settings& settings, db::Database& db);

// The gauges of the moment for the numbers: the server's load, the pool, the logins, the
// uploads, the picture queue, the certificate, the last backup and the access log. All
// that is passed outlives the server; `tls` and `accessLog` may be null.
std::function<ops::MetricsSnapshot()> metricsSnapshot(db::Database& pool, ops::AccessLog* accessLog,
                                                      std::shared_ptr<http::ServerMonitor> monitor,
                                                      std::shared_ptr<http::TlsContext> tls, std::string backupDir);

// Starts the login throttle with the window and limits of the settings.
void startLoginThrottle(const Settings& settings);

// The access log, or null when the setting is "off"; a path that cannot be opened stops
// the start with a clear line. SIGUSR1 opens the file again (after logrotate moved it);
// without an access log it does nothing rather than end the process.
std::unique_ptr<ops::AccessLog> openAccessLog(const Settings& settings);

// The browser protections of every reply: the public origin, and HSTS when the server
// itself speaks TLS.
ReplyPolicy replyPolicy(const Settings& settings, bool tls);

// The server's options from the settings: the address, limits and timeouts, the event
// loops, and the service manager told when listening and when stopping. The route, the
// observer and `around` are left to the caller.
http::ServerOptions serverOptions(const Settings& settings, std::shared_ptr<http::TlsContext> tls,
                                  std::shared_ptr<http::ServerMonitor> monitor);

}  // namespace zarvo::server
