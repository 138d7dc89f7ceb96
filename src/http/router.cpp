// Path routing: exact and subtree patterns, the longest match wins, unclean paths and
// subtree roots without their slash are redirected before any handler runs.
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "http/router.hpp"
#include "http/status.hpp"

namespace zarvo::http {

// Splits on "/" and keeps the elements as a stack of views into path, so ".." pops the one before
// it and at the root does nothing. "/a/./b//../c" pushes a and b, pops b, pushes c and gives
// "/a/c".
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view element = path.substr(pos, end - pos);
    if (element == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!element.empty() && element != ".") {
      parts.push_back(element);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  // Returning here keeps "/" and "/a/../" from gaining a second slash below.
  if (out.empty()) return "/";
  // Only a literal final slash counts: "/a/b/.." becomes "/a", not "/a/".
  if (path.ends_with('/')) out += '/';
  return out;
}

// The mayBlock passed on is the fallback: match() reads it only when neverWaits is empty.
void Router::handle(std::string pattern, Handler handler, std::function<bool(const Request&)> neverWaits) {
  add(std::move(pattern), std::move(handler), Waits::mayBlock, {}, std::move(neverWaits));
}

void Router::handle(std::string pattern, Handler handler, Waits waits, PreBodyCheck check) {
  add(std::move(pattern), std::move(handler), waits, std::move(check), {});
}

void Router::add(std::string pattern, Handler handler, Waits waits, PreBodyCheck check,
                 std::function<bool(const Request&)> neverWaits) {
  if (pattern.empty() || pattern.front() != '/' || !handler) {
    base::logf("http: ignored route with invalid pattern \"{}\" or no handler", pattern);
    return;
  }
  // Replacing in place keeps patterns unique and their order stable. All four fields are
  // overwritten, so a check given earlier does not outlive a registration without one.
  for (Route& route : routes_) {
    if (route.pattern == pattern) {  // registering a pattern again replaces its handler
      route.handler = std::move(handler);
      route.waits = waits;
      route.check = std::move(check);
      route.neverWaits = std::move(neverWaits);
      return;
    }
  }
  // Growing the vector can move the routes, and a RouteMatch points into them: register everything
  // before requests are matched.
  routes_.push_back(Route{std::move(pattern), std::move(handler), waits, std::move(check), std::move(neverWaits)});
}

namespace {

std::string withQuery(std::string location, const Request& r) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  return location;
}

}  // namespace

const Router::Route* Router::find(const Request& r, std::string& location) const {
  location.clear();
  if (r.method != "CONNECT") {
    std::string cleaned = cleanPath(r.path);
    // A cleaned path cleans to itself, so following this redirect cannot lead to another one from
    // here.
    if (cleaned != r.path) {
      location = withQuery(escapePath(cleaned), r);
      return nullptr;
    }
  }

  const Route* exact = nullptr;
  const Route* best = nullptr;
  bool subtreeRootAsked = false;
  std::string_view path = r.path;
  for (const Route& route : routes_) {
    std::string_view p = route.pattern;
    if (p.ends_with('/')) {
      if (path.starts_with(p)) {
        // Two different subtree patterns of equal length cannot both be prefixes of one path, so
        // registration order never decides.
        if (!best || p.size() > best->pattern.size()) best = &route;
      } else if (!path.empty() && path.size() + 1 == p.size() && p.starts_with(path)) {
        subtreeRootAsked = true;  // "/assets" asked, "/assets/" registered
      }
    } else if (path == p) {
      exact = &route;
    }
  }

  // With "/" and "/assets/" registered, "/assets" is redirected although "/" matches it;
  // registering "/assets" as well makes that route answer instead. A null best with location still
  // empty means not found.
  if (exact) return exact;
  if (subtreeRootAsked) {
    location = withQuery(escapePath(std::string(path) + "/"), r);
    return nullptr;
  }
  return best;
}

// Does not run check: a caller that wants it applied must do so before calling this.
void RouteMatch::serve(Request& r, ResponseWriter& w) const {
  if (handler) {
    (*handler)(r, w);
  } else if (!location.empty()) {
    redirect(r, w, location, status::movedPermanently);
  } else {
    notFound(w);
  }
}

RouteMatch Router::match(const Request& r) const {
  RouteMatch m;
  const Route* route = find(r, m.location);
  if (!route) {
    m.runsInline = true;  // the router's own answers never wait
    return m;
  }
  m.handler = &route->handler;
  m.route = route->pattern;
  // A per-request function, when set, overrides the route's fixed waits value.
  m.runsInline = route->neverWaits ? route->neverWaits(r) : route->waits == Waits::never;
  if (route->check) m.check = &route->check;
  return m;
}

void Router::serve(Request& r, ResponseWriter& w) const { match(r).serve(r, w); }

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const Route& route : routes_) out.push_back(route.pattern);
  return out;
}

}  // namespace zarvo::http
