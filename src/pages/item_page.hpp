#pragma once
// The public pages of single items (a promotion, a news item) and of the lists that are
// not page files of their own, the Thai "not found" page, and the two files search
// engines ask for (robots.txt and the site map). Loaders come bound to their database
// from the server's wiring.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pages/page_data.hpp"

namespace zarvo::pages {

// What an item page's loader found.
struct ItemLoad {
  enum class Outcome { found, missing, failed };
  Outcome outcome = Outcome::missing;
  PageData data;  // the page data when found
};

using ItemLoader = std::function<ItemLoad(std::int64_t id)>;
// A list page's loader: the page data of page `page` (from 1), or nothing.
using ListLoader = std::function<std::optional<PageData>(int page)>;

// One entry of the site map: a URL path and the date it last changed (YYYY-MM-DD or empty).
struct SitemapEntry {
  std::string path;
  std::string lastModified;
};
using SitemapLoader = std::function<base::Result<std::vector<SitemapEntry>>()>;

// How the site is reached from outside, for absolute links.
struct SiteAddress {
  std::string publicOrigin;  // "https://www.example.co.th", or empty
  bool tls = false;          // the server itself speaks TLS
};

// The origin absolute links begin with: the configured public origin, else the scheme
// of this server and the request's Host. A Host that is not a plain host name or address
// (with an optional port) is not trusted into links: "localhost" stands in for it.
std::string siteOrigin(const http::Request& r, const SiteAddress& address);

// The id of an item path element: 1 to 10 decimal digits without a leading zero, within
// the 32-bit range the ids are read in; nullopt for anything else.
std::optional<std::int64_t> itemIdOf(std::string_view element);

// The page number asked for by the query value `text`: a positive decimal number, else 1.
int pageNumberOf(const std::optional<std::string>& text);

// Renders the page `pageName` with status `status` instead of 200.
void renderPageWithStatus(http::Request& r, http::ResponseWriter& w, int status, std::string_view pageName,
                          std::optional<PageData> data);

// The Thai "not found" page in the site's layout (templates/not_found.html), status 404;
// with `loadFailed`, the notice that the item could not be loaded, status 503.
void renderNotFound(http::Request& r, http::ResponseWriter& w, bool loadFailed = false);

// A subtree of item pages: "<prefix><id>" renders `itemPage` with the item's page data
// plus "PageURL" (its absolute URL) and "SiteOrigin"; an item that is not open, or a
// path that names none, answers the "not found" page. The prefix itself renders
// `listPage` with the page asked by the query's "page" (when a list page is given), its
// "PageURL" naming that page.
//
// An item visitors do not see (closed, not started, ended) is shown to a signed-in staff
// member as a preview, from `previewItem` (when given): the page data then holds
// "Preview", the page asks search engines not to index it ("X-Robots-Tag: noindex"), and
// no cache keeps it. Visitors get the "not found" page.
struct ItemRoute {
  std::string prefix;
  std::string itemPage;
  ItemLoader loadItem;
  std::string listPage;  // empty: the prefix itself is not found either
  ListLoader loadList;
  SiteAddress address;
  // The menu entry the pages belong to ("Section": "promotions", "news"), so the menu
  // marks it on the list and on every item.
  std::string section;
  ItemLoader previewItem;  // empty: no previews
};
void handleItemRoute(http::Request& r, http::ResponseWriter& w, const ItemRoute& route);

// "/robots.txt": every crawler may read the public site but not the back office, the
// content API or the login; the site map is named with its absolute URL.
void handleRobots(http::Request& r, http::ResponseWriter& w, const SiteAddress& address);

// "/sitemap.xml": the home page, the news page, the promotions page and every open item.
// When the items cannot be read the answer is 503 (a crawler then keeps the map it has).
void handleSitemap(http::Request& r, http::ResponseWriter& w, const SitemapLoader& load, const SiteAddress& address);

}  // namespace zarvo::pages
