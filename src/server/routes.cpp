#include "server/routes.hpp"

#include "auth/login.hpp"
#include "content/news.hpp"
#include "content/promotions.hpp"
#include "content/reply.hpp"
#include "pagedata/branches.hpp"
#include "pagedata/loaders.hpp"
#include "pagedata/public_loaders.hpp"
#include "pages/item_page.hpp"
#include "pages/page_router.hpp"
#include "server/static_routes.hpp"

namespace zarvo::server {

pages::LoaderTable loaderTable() {
  // The back office's loaders read nothing of the request.
  auto plain = [](std::optional<pages::PageData> (*load)(db::Database&)) {
    return [load](db::Database& db, const http::Request&) { return load(db); };
  };
  return {
      {"branches", plain(pagedata::loadProvinces)},
      {"backend_setting/main_promotion", plain(pagedata::loadPromotionList)},
      {"backend_setting/main_news", plain(pagedata::loadNewsAdmin)},
      {"backend_setting/main_motorcycle_fuel", plain(pagedata::loadMotorcycleCatalogue)},
      // What staff publish, as visitors see it.
      {"index", plain(pagedata::loadOpenPromotions)},
      {"news",
       [](db::Database& db, const http::Request& r) {
         return pagedata::loadOpenNews(db, pages::pageNumberOf(r.queryValue("page")));
       }},
  };
}

void registerRoutes(http::Router& router, db::Database& db, const pages::SiteAddress& address) {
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

  // Files are served by the event loops themselves: they never wait on anything else.
  router.handle("/assets/", assetRoute("/assets/", "assets"), http::Router::Waits::never);
  router.handle("/images/", uploadRoute("/images/", "images"), http::Router::Waits::never);
  router.handle("/api/branches", neverStored(withDb(pagedata::handleBranchesApi)));
  router.handle("/login", neverStored(withDb(auth::handleLogin)));
  // Staff writes: the session is checked from the header before a byte of the body is
  // read, so only staff can send a body larger than memory holds (kept in a temporary
  // file). The handlers check again, as every staff endpoint does.
  http::PreBodyCheck staffCheck = [](http::Request& r, http::ResponseWriter& w) {
    w.headers().set("Cache-Control", "no-store");  // as neverStored sets it for the handler
    bool staff = false;
    content::runGuarded(w, [&] { staff = pages::checkStaffSession(r, w); });
    return staff;
  };
  using DbHandler = void (*)(http::Request&, http::ResponseWriter&, db::Database&);
  for (auto [pattern, handler] : {std::pair<const char*, DbHandler>{"/api/promotion/save", content::handlePromotionSave},
                                  std::pair<const char*, DbHandler>{"/api/news/save", content::handleNewsSave},
                                  std::pair<const char*, DbHandler>{"/api/news/update", content::handleNewsUpdate},
                                  std::pair<const char*, DbHandler>{"/api/promotion/toggle-status",
                                                                    content::handlePromotionToggleStatus},
                                  std::pair<const char*, DbHandler>{"/api/promotion/delete",
                                                                    content::handlePromotionDelete}})
    router.handle(pattern, neverStored(withDb(handler)), http::Router::Waits::mayBlock, staffCheck);
  router.handle("/logout", neverStored(auth::handleLogout));

  // A page per open promotion and news item, the list of every open promotion, and
  // what search engines ask for.
  pages::ItemRoute promotions{
      std::string(pagedata::kPromotionPagePrefix),
      "promotions/item",
      [&db](std::int64_t id) { return pagedata::loadPromotionItem(db, id); },
      "promotions/index",
      [&db](int page) { return pagedata::loadOpenPromotionsPage(db, page); },
      address,
  };
  pages::ItemRoute news{
      std::string(pagedata::kNewsPagePrefix),
      "news-items/item",
      [&db](std::int64_t id) { return pagedata::loadNewsItem(db, id); },
      {},
      {},
      address,
  };
  router.handle(std::string(pagedata::kPromotionPagePrefix),
                [route = std::move(promotions)](http::Request& r, http::ResponseWriter& w) {
                  pages::handleItemRoute(r, w, route);
                });
  router.handle(std::string(pagedata::kNewsPagePrefix),
                [route = std::move(news)](http::Request& r, http::ResponseWriter& w) {
                  pages::handleItemRoute(r, w, route);
                });
  // The Thai "not found" page at a URL of its own, for a proxy in front that shows it in
  // place of the plain 404 answers (deploy/nginx).
  router.handle("/404.html", [](http::Request& r, http::ResponseWriter& w) { pages::renderNotFound(r, w); });
  router.handle("/robots.txt",
                [address](http::Request& r, http::ResponseWriter& w) { pages::handleRobots(r, w, address); },
                http::Router::Waits::never);
  router.handle("/sitemap.xml", [address, &db](http::Request& r, http::ResponseWriter& w) {
    pages::handleSitemap(r, w, [&db] { return pagedata::loadSitemapEntries(db); }, address);
  });

  router.handle("/", [&db, loaders = loaderTable()](http::Request& r, http::ResponseWriter& w) {
    pages::handlePage(r, w, db, loaders);
  });
}

}  // namespace zarvo::server
