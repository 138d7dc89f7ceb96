#pragma once
// The route table of the server, in registration order, and the loader table that
// tells the page router which page name runs which page-data loader.
#include <string>

#include <memory>
#include "db/database.hpp"

#include "http/router.hpp"
#include "ops/health.hpp"
#include "pages/item_page.hpp"
#include "pages/page_router.hpp"

namespace zarvo::server {

// The browser protections every reply of the routes carries.
struct ReplyPolicy {
  // How visitors reach the site: its public origin (also the site's own origin for the
  // same-origin check of staff writes; empty: the request's Host) and whether the server
  // itself speaks TLS.
  pages::SiteAddress address;
  // > 0: Strict-Transport-Security with this max-age on every reply (only when the
  // server itself speaks TLS).
  int hstsMaxAge = 0;
};

// Content-Security-Policy of pages, API replies and files: everything from the site
// itself, nothing framed, no plugins. Pictures may also be data: URLs, which the style
// sheets of the front-end libraries use for their small icons, and blob: URLs, which the
// back office's forms make to preview the pictures a staff member picked.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'self'; "
    "frame-ancestors 'none'; form-action 'self'";

// The loader table, each loader bound to the pool it reads from (which outlives the table).
// The public pages' data also gets "SiteOrigin" and "PageURL" (their canonical address)
// from `address`.
pages::LoaderTable loaderTable(db::Database& db, const pages::SiteAddress& address = {});

// The handler of "/": the back office's guard (auth::isGuardedPath, auth::checkStaffSession)
// and then the page router with its loaders.
http::Handler pageRoute(pages::LoaderTable loaders);

// Adds the policy's headers (Content-Security-Policy, X-Content-Type-Options nosniff,
// Referrer-Policy, X-Frame-Options DENY, and HSTS when set) before the handler runs.
http::Handler withReplyPolicy(const ReplyPolicy& policy, http::Handler handler);

// Refuses with 403 a request whose Origin (or Referer) names another site than this
// one; requests that carry neither go on. With `postOnly`, other methods are not checked.
http::Handler sameOriginOnly(std::string publicOrigin, http::Handler handler, bool postOnly = false);

// Registers every route on the router. Handlers that run statements capture the pool,
// which outlives the router; the policy's address is also used for the absolute links of
// the share tags and the site map.
// A file the site folder holds at the request's path (robots.txt, sitemap.xml that the
// deployment provides) wins over the generated answer.
http::Handler siteFileFirst(http::Handler generated);

void registerRoutes(http::Router& router, db::Database& db, const ReplyPolicy& policy = {});

// The operator's routes under "/-/": health, readiness and the numbers. Every other
// path there is not found, so no page name can begin with "-/".
void registerOpsRoutes(http::Router& router, std::shared_ptr<const ops::OpsRoutes> routes);

}  // namespace zarvo::server
