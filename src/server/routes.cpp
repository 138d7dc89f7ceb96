#include "server/routes.hpp"

#include <memory>

#include <filesystem>
#include "auth/login.hpp"
#include "auth/staff.hpp"
#include "base/log.hpp"
#include "content/news.hpp"
#include "content/promotion_update.hpp"
#include "content/promotions.hpp"
#include "content/reply.hpp"
#include "pagedata/branches.hpp"
#include "pagedata/loaders.hpp"
#include "pagedata/model_pages.hpp"
#include "pagedata/public_loaders.hpp"

#include "http/file_server.hpp"
#include "http/same_origin.hpp"
#include "http/status.hpp"
#include "pages/item_page.hpp"
#include "pages/render.hpp"
#include "server/static_routes.hpp"
#include "tmpl/template.hpp"

namespace zarvo::server {

pages::LoaderTable loaderTable(db::Database& db, const pages::SiteAddress& address) {
  // The back office's loaders read nothing of the request.
  auto plain = [&db](std::optional<pages::PageData> (*load)(db::Database&)) -> pages::Loader {
    return [load, &db](const http::Request&) { return load(db); };
  };
  // A public page's data with its canonical address, for its share tags and structured data.
  // A paged list's later pages are addresses of their own ("?page=N").
  auto addressed = [address](std::string path, pages::Loader load, bool paged = false) -> pages::Loader {
    return [address, path = std::move(path), load = std::move(load), paged](const http::Request& r) {
      auto data = load(r);
      if (data) {
        std::string origin = pages::siteOrigin(r, address);
        int page = paged ? pages::pageNumberOf(r.queryValue("page")) : 1;
        data->insert_or_assign("SiteOrigin", tmpl::Value(origin));
        data->insert_or_assign("PageURL",
                               tmpl::Value(origin + path + (page > 1 ? "?page=" + std::to_string(page) : "")));
      }
      return data;
    };
  };
  return {
      {"branches", addressed("/branches.html", plain(pagedata::loadBranchDirectory))},
      {"backend_setting/main_promotion", plain(pagedata::loadPromotionList)},
      {"backend_setting/main_news", plain(pagedata::loadNewsAdmin)},
      // The largest page: its data is read again only when the database has changed.
      {"backend_setting/main_motorcycle_fuel",
       [&db, reused = std::make_shared<pagedata::ReusedPageData>()](const http::Request&) {
         return pagedata::loadMotorcycleCatalogue(db, *reused);
       }},
      // What staff publish, as visitors see it.
      {"index", addressed("/", plain(pagedata::loadOpenPromotions))},
      {"news", addressed(
                   "/news.html",
                   [&db](const http::Request& r) {
                     return pagedata::loadOpenNews(db, pages::pageNumberOf(r.queryValue("page")));
                   },
                   true)},
  };
}

http::Handler pageRoute(pages::LoaderTable loaders) {
  return [loaders = std::move(loaders)](http::Request& r, http::ResponseWriter& w) {
    if (auth::isGuardedPath(r.path) && !auth::checkStaffSession(r, w)) return;
    pages::handlePage(r, w, loaders);
  };
}

http::Handler withReplyPolicy(const ReplyPolicy& policy, http::Handler handler) {
  std::string hsts = policy.hstsMaxAge > 0 ? "max-age=" + std::to_string(policy.hstsMaxAge) : std::string();
  return [hsts = std::move(hsts), handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
    http::Headers& h = w.headers();
    h.set("Content-Security-Policy", kContentSecurityPolicy);
    h.set("X-Content-Type-Options", "nosniff");
    h.set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.set("X-Frame-Options", "DENY");
    if (!hsts.empty()) h.set("Strict-Transport-Security", hsts);
    handler(r, w);
  };
}

http::Handler sameOriginOnly(std::string publicOrigin, http::Handler handler, bool postOnly) {
  return [publicOrigin = std::move(publicOrigin), handler = std::move(handler), postOnly](http::Request& r,
                                                                                          http::ResponseWriter& w) {
    if ((!postOnly || r.method == "POST") && http::requestSource(r, publicOrigin) == http::RequestSource::otherOrigin) {
      std::string_view from = r.headers.has("Origin") ? r.headers.get("Origin") : r.headers.get("Referer");
      base::logf("Cross-site request refused: {} {} from {}", base::clip(r.method, 16), base::clip(r.path),
                 base::clip(from));
      http::errorReply(w, http::status::forbidden, "Forbidden");
      return;
    }
    handler(r, w);
  };
}

http::Handler siteFileFirst(http::Handler generated) {
  return [generated = std::move(generated)](http::Request& r, http::ResponseWriter& w) {
    std::error_code ec;
    std::filesystem::path file = "." + r.path;
    if (std::filesystem::is_regular_file(file, ec)) {
      http::serveFile(r, w, file);
      return;
    }
    generated(r, w);
  };
}

void registerRoutes(http::Router& router, db::Database& db, const ReplyPolicy& policy) {
  // Binds a handler that runs statements to the pool.
  auto withDb = [&db](void (*handler)(http::Request&, http::ResponseWriter&, db::Database&)) {
    return [handler, &db](http::Request& r, http::ResponseWriter& w) { handler(r, w, db); };
  };
  // Replies of the API, the login and the logout are never kept by the browser.
  auto neverStored = [](http::Handler handler) {
    return [handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
      w.headers().set("Cache-Control", "no-store");
      handler(r, w);
    };
  };

  // Every reply carries the browser protections.
  auto handle = [&router, &policy](std::string pattern, http::Handler handler,
                                   http::Router::Waits waits = http::Router::Waits::mayBlock) {
    router.handle(std::move(pattern), withReplyPolicy(policy, std::move(handler)), waits);
  };
  // A staff write is refused when another site's page sent it.
  auto fromThisSite = [&policy](http::Handler handler, bool postOnly = false) {
    return sameOriginOnly(policy.address.publicOrigin, std::move(handler), postOnly);
  };
  // A login refused by the throttle shows the login page with the wait.
  auth::ThrottledPage throttledPage = [](http::Request& r, http::ResponseWriter& w, std::int64_t seconds) {
    pages::renderPage(r, w, "backend_setting/index",
                      pages::PageData{{"RetryMessage", tmpl::Value(auth::retryMessage(seconds))}});
  };

  // Files are served by the event loops themselves: they never wait on anything else.
  handle("/assets/", assetRoute("/assets/", "assets"), http::Router::Waits::never);
  // A sized copy still to be made waits for it on a worker.
  router.handle("/images/", withReplyPolicy(policy, uploadRoute("/images/", "images")),
                [](const http::Request& r) { return uploadNeverWaits("/images/", r); });
  handle("/api/branches", neverStored(withDb(pagedata::handleBranchesApi)));
  handle("/login", neverStored([&db, throttledPage](http::Request& r, http::ResponseWriter& w) {
           auth::handleLogin(r, w, db, throttledPage);
         }));
  // Staff writes are checked from the header before a byte of the body is read, so only
  // staff can send a body larger than memory holds (kept in a temporary file). The check
  // is the handler's own opening (the reply policy, the same-site check, the signed
  // session) and refuses with the handler's own answer; the handler then checks again,
  // with the database.
  constexpr std::string_view kAdmitted = "server.staff-admitted";
  http::Handler admit = [kAdmitted](http::Request& r, http::ResponseWriter& w) {
    content::runGuarded(w, [&] {
      if (auth::signedStaffSession(r)) {
        r.locals[std::string(kAdmitted)] = true;
        return;
      }
      auth::refuseStaffSession(r, w);  // the refusal alone: the loop asks no database
    });
  };
  http::PreBodyCheck staffFirst = [kAdmitted, opening = withReplyPolicy(policy, fromThisSite(neverStored(admit)))](
                                      http::Request& r, http::ResponseWriter& w) {
    opening(r, w);
    return r.locals.erase(std::string(kAdmitted)) > 0;
  };
  auto staffWrite = [&](std::string pattern, http::Handler handler) {
    router.handle(std::move(pattern), withReplyPolicy(policy, fromThisSite(neverStored(std::move(handler)))),
                  http::Router::Waits::mayBlock, staffFirst);
  };
  staffWrite("/api/promotion/save", withDb(content::handlePromotionSave));
  staffWrite("/api/news/save", withDb(content::handleNewsSave));
  staffWrite("/api/news/update", withDb(content::handleNewsUpdate));
  staffWrite("/api/promotion/update", withDb(content::handlePromotionUpdate));
  staffWrite("/api/promotion/toggle-status", withDb(content::handlePromotionToggleStatus));
  staffWrite("/api/promotion/delete", withDb(content::handlePromotionDelete));
  // Logging out by GET stays open to links; by POST it is a write like the others.
  handle("/logout", fromThisSite(neverStored(auth::handleLogout), true));

  // A page per open promotion and news item, the list of every open promotion, and
  // what search engines ask for.
  const pages::SiteAddress& address = policy.address;
  pages::ItemRoute promotions{
      std::string(pagedata::kPromotionPagePrefix),
      "promotions/item",
      [&db](std::int64_t id) { return pagedata::loadPromotionItem(db, id, false); },
      "promotions/index",
      [&db](int page) { return pagedata::loadOpenPromotionsPage(db, page); },
      address,
      "promotions",
      [&db](std::int64_t id) { return pagedata::loadPromotionItem(db, id, true); },
  };
  pages::ItemRoute news{
      std::string(pagedata::kNewsPagePrefix),
      "news-items/item",
      [&db](std::int64_t id) { return pagedata::loadNewsItem(db, id, false); },
      {},
      {},
      address,
      "news",
      [&db](std::int64_t id) { return pagedata::loadNewsItem(db, id, true); },
  };
  handle(std::string(pagedata::kPromotionPagePrefix),
         [route = std::move(promotions)](http::Request& r, http::ResponseWriter& w) {
           pages::handleItemRoute(r, w, route);
         });
  handle(std::string(pagedata::kNewsPagePrefix),
         [route = std::move(news)](http::Request& r, http::ResponseWriter& w) { pages::handleItemRoute(r, w, route); });
  // The Thai "not found" page at a URL of its own, for a proxy in front that shows it in
  // place of the plain 404 answers (deploy/nginx).
  handle("/404.html", [](http::Request& r, http::ResponseWriter& w) { pages::renderNotFound(r, w); });
  handle("/robots.txt",
         siteFileFirst([address](http::Request& r, http::ResponseWriter& w) { pages::handleRobots(r, w, address); }),
         http::Router::Waits::never);
  handle("/sitemap.xml", siteFileFirst([address, &db](http::Request& r, http::ResponseWriter& w) {
           pages::handleSitemap(
               r, w,
               [&db] {
                 auto entries = pagedata::loadSitemapEntries(db);
                 if (entries)
                   for (auto& e : pagedata::modelSitemapEntries(db)) entries->push_back(std::move(e));
                 return entries;
               },
               address);
         }));
  // The models and prices of the catalogue, as visitors see them.
  handle(std::string(pagedata::kModelPagePrefix),
         [address, &db](http::Request& r, http::ResponseWriter& w) { pagedata::handleModelPages(r, w, db, address); });

  handle("/", pageRoute(loaderTable(db, address)));
}

void registerOpsRoutes(http::Router& router, std::shared_ptr<const ops::OpsRoutes> routes) {
  // Plain text for monitors: nothing in it may be run, framed or taken for another type.
  auto plainText = [](http::Handler handler) {
    return [handler = std::move(handler)](http::Request& r, http::ResponseWriter& w) {
      http::Headers& h = w.headers();
      h.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
      h.set("X-Content-Type-Options", "nosniff");
      h.set("Referrer-Policy", "strict-origin-when-cross-origin");
      h.set("X-Frame-Options", "DENY");
      handler(r, w);
    };
  };
  auto bind = [routes, plainText](void (*handler)(const ops::OpsRoutes&, http::Request&, http::ResponseWriter&)) {
    return plainText([routes, handler](http::Request& r, http::ResponseWriter& w) { handler(*routes, r, w); });
  };
  // Health and the numbers wait on nothing; readiness waits (briefly) on the database.
  router.handle("/-/", plainText(ops::handleOpsOther), http::Router::Waits::never);
  router.handle("/-/health", bind(ops::handleHealth), http::Router::Waits::never);
  router.handle("/-/metrics", bind(ops::handleMetrics), http::Router::Waits::never);
  router.handle("/-/ready", bind(ops::handleReady));
}

}  // namespace zarvo::server
