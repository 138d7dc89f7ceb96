/*
 * Answers the public item and list pages, robots.txt and the sitemap. handleItemRoute splits the
 * path after the route's prefix: nothing left means the list, a valid id means an item, and other
 * text gets the not-found page. An item is loaded as a visitor sees it first, and only a missing
 * one leads to the staff check and a preview. Status and headers have to be settled before
 * rendering starts, since they go out ahead of the first byte. siteOrigin supplies the absolute
 * addresses for the pages and both crawler files.
 */
#include "pages/item_page.hpp"

#include <charconv>

#include "auth/staff.hpp"
#include "base/log.hpp"
#include "http/status.hpp"
#include "pages/render.hpp"

namespace zarvo::pages {

namespace {

// Passes everything to the real writer but answers `status` where a page would answer
// 200. The content type is set beforehand, as the status is fixed before the first byte.
class StatusWriter : public http::ResponseWriter {
 public:
  StatusWriter(http::ResponseWriter& inner, int status) : inner_(inner), status_(status) {}
  http::Headers& headers() override { return inner_.headers(); }
  // Only 200 is replaced. With status_ 404, a page's 200 goes out as 404, while a 500 raised
  // during rendering stays 500.
  void writeHeader(int status) override { inner_.writeHeader(status == http::status::ok ? status_ : status); }
  bool write(std::string_view bytes) override {
    // A body may be written without a header call, so the header is sent here first to make sure
    // the replacement status is used.
    if (!inner_.headerWritten()) writeHeader(http::status::ok);
    return inner_.write(bytes);
  }
  bool sendFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (!inner_.headerWritten()) writeHeader(http::status::ok);
    return inner_.sendFile(fd, offset, length);
  }
  bool headerWritten() const override { return inner_.headerWritten(); }
  int status() const override { return inner_.status(); }

 private:
  http::ResponseWriter& inner_;
  int status_;
};

// Takes a reply nobody reads: the staff check's refusal of a request that may still be
// answered as a visitor's.
class DiscardWriter : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void writeHeader(int status) override {
    // The first status counts, as with a reply already on its way. Later calls, or one made after
    // a body write, leave it unchanged.
    if (!written_) status_ = status;
    written_ = true;
  }
  bool write(std::string_view) override {
    written_ = true;
    return true;
  }
  bool sendFile(int, std::uint64_t, std::uint64_t) override {
    written_ = true;
    return true;
  }
  bool headerWritten() const override { return written_; }
  int status() const override { return status_; }

 private:
  http::Headers headers_;
  bool written_ = false;
  int status_ = http::status::ok;
};

// A signed-in staff member whose session was not ended: the back office's own check, for
// a request with a staff cookie only (visitors are never checked, nor logged).
bool staffAsking(http::Request& r) {
  if (!auth::signedStaffSession(r)) return false;
  // The check may write a refusal, which must not reach the real reply: the caller goes on to
  // answer with the ordinary not-found page.
  DiscardWriter refusal;
  return auth::checkStaffSession(r, refusal);
}

bool isHostChar(char c) {
  // The colon admits a port, and the brackets admit an IPv6 address.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

std::string xmlEscape(std::string_view s) { return http::htmlEscape(s); }

}  // namespace

std::string siteOrigin(const http::Request& r, const SiteAddress& address) {
  if (!address.publicOrigin.empty()) return address.publicOrigin;
  std::string_view host = r.headers.get("Host");
  bool plain = !host.empty() && host.size() <= 255;
  for (char c : host) plain = plain && isHostChar(c);
  return std::string(address.tls ? "https://" : "http://") + (plain ? std::string(host) : std::string("localhost"));
}

// Accepts 1 to 2147483647 in plain digits, the positive range of a 32-bit id. "7" gives 7, while
// "", "07", "+7" and "2147483648" give nothing, so an item has just one spelling in its URL. The
// limit of ten digits keeps the parse well inside 64 bits.
std::optional<std::int64_t> itemIdOf(std::string_view element) {
  if (element.empty() || element.size() > 10 || element.front() == '0') return std::nullopt;
  for (char c : element)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), id);
  if (ec != std::errc() || end != element.data() + element.size() || id > 2147483647) return std::nullopt;
  return id;
}

void renderPageWithStatus(http::Request& r, http::ResponseWriter& w, int status, std::string_view pageName,
                          std::optional<PageData> data) {
  if (status == http::status::ok) {
    renderPage(r, w, pageName, std::move(data));
    return;
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  // The wrapper lives on this stack frame and refers to w, so it serves only for the duration of
  // the renderPage call.
  StatusWriter writer(w, status);
  renderPage(r, writer, pageName, std::move(data));
}

// Keeps two cases apart for visitors and crawlers: 404 says the item does not exist, 503 says it
// could not be read now. LoadFailed passes the same distinction to the template.
void renderNotFound(http::Request& r, http::ResponseWriter& w, bool loadFailed) {
  PageData data{{"LoadFailed", tmpl::Value(loadFailed)}};
  // A notice of an outage must not be kept by caches as the page's answer.
  if (loadFailed) w.headers().set("Cache-Control", "no-store");
  renderPageWithStatus(r, w, loadFailed ? http::status::serviceUnavailable : http::status::notFound,
                       "templates/not_found", std::move(data));
}

void handleItemRoute(http::Request& r, http::ResponseWriter& w, const ItemRoute& route) {
  std::string_view rest = r.path;
  if (!rest.starts_with(route.prefix)) {
    renderNotFound(r, w);
    return;
  }
  rest.remove_prefix(route.prefix.size());
  if (rest.empty()) {
    // A route may have items without a list; its bare prefix is then not found.
    if (route.listPage.empty() || !route.loadList) {
      renderNotFound(r, w);
      return;
    }
    int page = pageNumberOf(r.queryValue("page"));
    std::optional<PageData> data = route.loadList(page);
    // The values are added only when the list could be loaded. Otherwise the empty optional goes
    // to renderPage as it is.
    if (data && !route.section.empty()) data->insert_or_assign("Section", tmpl::Value(route.section));
    if (data) {
      std::string origin = siteOrigin(r, route.address);
      data->insert_or_assign("SiteOrigin", tmpl::Value(origin));
      // Page 1 is written without a query, so the bare address and "?page=1" name the same
      // PageURL; page 3 ends in "?page=3".
      data->insert_or_assign(
          "PageURL", tmpl::Value(origin + route.prefix + (page > 1 ? "?page=" + std::to_string(page) : std::string())));
    }
    renderPage(r, w, route.listPage, std::move(data));
    return;
  }
  auto id = itemIdOf(rest);
  if (!id) {
    renderNotFound(r, w);
    return;
  }
  ItemLoad load = route.loadItem(*id);
  bool preview = false;
  // Only a missing item leads here. A failed load keeps its 503, and the staff check is not run
  // for items that visitors can see.
  if (load.outcome == ItemLoad::Outcome::missing && route.previewItem && staffAsking(r)) {
    // The preview's outcome replaces the first one, so a preview that fails gives 503 and one that
    // finds nothing gives 404.
    load = route.previewItem(*id);
    preview = load.outcome == ItemLoad::Outcome::found;
  }
  if (preview) {
    // The page shows something visitors cannot see, so shared caches must not hold it and search
    // engines must not list it.
    w.headers().set("Cache-Control", "private, no-store");
    w.headers().set("X-Robots-Tag", "noindex");
  }
  switch (load.outcome) {
    case ItemLoad::Outcome::missing: renderNotFound(r, w); return;
    case ItemLoad::Outcome::failed: renderNotFound(r, w, true); return;
    case ItemLoad::Outcome::found: break;
  }
  std::string origin = siteOrigin(r, route.address);
  load.data.insert_or_assign("SiteOrigin", tmpl::Value(origin));
  // Built from the parsed id and the route's prefix, so query text in the request does not enter
  // the address. insert_or_assign replaces a value the loader may have set under the same name.
  load.data.insert_or_assign("PageURL", tmpl::Value(origin + route.prefix + std::to_string(*id)));
  if (!route.section.empty()) load.data.insert_or_assign("Section", tmpl::Value(route.section));
  renderPage(r, w, route.itemPage, std::move(load.data));
}

// Falls back to page 1 instead of refusing the request. "12" gives 12; a missing value, "0",
// "007", "-1" and "1234567" all give 1. Six digits at most means 999999 is the largest result,
// which fits an int.
int pageNumberOf(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->size() > 6 || text->front() == '0') return 1;
  for (char c : *text)
    if (c < '0' || c > '9') return 1;
  int n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size() || n < 1) return 1;
  return n;
}

void handleRobots(http::Request& r, http::ResponseWriter& w, const SiteAddress& address) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  // The Sitemap line needs a full URL, hence the origin. The Disallow values are path prefixes, so
  // "/login" also covers longer paths that begin with it.
  w.write(
      "User-agent: *\n"
      "Disallow: /backend_setting/\n"
      "Disallow: /api/\n"
      "Disallow: /login\n"
      "Disallow: /logout\n"
      "\n"
      "Sitemap: " +
      siteOrigin(r, address) + "/sitemap.xml\n");
}

void handleSitemap(http::Request& r, http::ResponseWriter& w, const SitemapLoader& load, const SiteAddress& address) {
  // Loaded before anything is written, so a failure can still become a 503, with a hint to retry
  // after 300 seconds. An empty list is no failure: the fixed pages are still sent.
  auto entries = load();
  if (!entries) {
    w.headers().set("Retry-After", "300");
    http::errorReply(w, http::status::serviceUnavailable, "503 Service Unavailable");
    return;
  }
  std::string origin = siteOrigin(r, address);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  auto add = [&](std::string_view path, std::string_view lastModified) {
    // Escaping is applied to the joined address, so a character such as & in a path or in the
    // origin cannot break the XML.
    body += "<url><loc>" + xmlEscape(origin + std::string(path)) + "</loc>";
    if (!lastModified.empty()) body += "<lastmod>" + xmlEscape(lastModified) + "</lastmod>";
    body += "</url>\n";
  };
  for (std::string_view fixed : {"/", "/promotions/", "/news.html", "/branches.html", "/privacy.html"}) add(fixed, {});
  for (const SitemapEntry& e : *entries) add(e.path, e.lastModified);
  body += "</urlset>\n";
  w.headers().set("Content-Type", "application/xml; charset=utf-8");
  w.write(body);
}

}  // namespace zarvo::pages
