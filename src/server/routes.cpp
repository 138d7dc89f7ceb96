#include "server/routes.hpp"

#include "auth/login.hpp"
#include "content/news.hpp"
#include "content/promotions.hpp"
#include "pagedata/branches.hpp"
#include "pagedata/loaders.hpp"
#include "pagedata/public_loaders.hpp"
#include "server/static_routes.hpp"

namespace zarvo::server {

pages::LoaderTable loaderTable() {
  return {
      {"branches", pagedata::loadProvinces},
      {"backend_setting/main_promotion", pagedata::loadPromotionList},
      {"backend_setting/main_news", pagedata::loadNewsAdmin},
      {"backend_setting/main_motorcycle_fuel", pagedata::loadMotorcycleCatalogue},
      // What staff publish, as visitors see it.
      {"index", pagedata::loadOpenPromotions},
      {"news", pagedata::loadOpenNews},
  };
}

void registerRoutes(http::Router& router, db::Database& db) {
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
  router.handle("/assets/", staticRoute("/assets/", "assets"), http::Router::Waits::never);
  router.handle("/images/", uploadRoute("/images/", "images"), http::Router::Waits::never);
  router.handle("/api/branches", neverStored(withDb(pagedata::handleBranchesApi)));
  router.handle("/login", neverStored(withDb(auth::handleLogin)));
  router.handle("/api/promotion/save", neverStored(withDb(content::handlePromotionSave)));
  router.handle("/api/news/save", neverStored(withDb(content::handleNewsSave)));
  router.handle("/api/news/update", neverStored(withDb(content::handleNewsUpdate)));
  router.handle("/api/promotion/toggle-status", neverStored(withDb(content::handlePromotionToggleStatus)));
  router.handle("/api/promotion/delete", neverStored(withDb(content::handlePromotionDelete)));
  router.handle("/logout", neverStored(auth::handleLogout));
  router.handle("/", [&db, loaders = loaderTable()](http::Request& r, http::ResponseWriter& w) {
    pages::handlePage(r, w, db, loaders);
  });
}

void registerOpsRoutes(http::Router& router, std::shared_ptr<const ops::OpsRoutes> routes) {
  auto bind = [routes](void (*handler)(const ops::OpsRoutes&, http::Request&, http::ResponseWriter&)) {
    return [routes, handler](http::Request& r, http::ResponseWriter& w) { handler(*routes, r, w); };
  };
  // Health and the numbers wait on nothing; readiness waits (briefly) on the database.
  router.handle("/-/", ops::handleOpsOther, http::Router::Waits::never);
  router.handle("/-/health", bind(ops::handleHealth), http::Router::Waits::never);
  router.handle("/-/metrics", bind(ops::handleMetrics), http::Router::Waits::never);
  router.handle("/-/ready", bind(ops::handleReady));
}

}  // namespace zarvo::server
