#pragma once
// Request router. A pattern ending in "/" takes its whole subtree, any other pattern its
// own path only; the longest matching pattern wins. Before any handler runs, a path
// that is not clean (".", ".." elements, repeated slashes once decoded) is answered
// 301 to the cleaned path with the query kept, and a subtree root asked without its
// slash ("/assets") 301 to the path with it.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"

namespace zarvo::http {

// The cleaned form of a URL path: begins with "/", "." and ".." elements resolved, repeated
// slashes collapsed, a trailing slash kept ("" -> "/", "/a/../b/" -> "/b/", "//x" -> "/x").
std::string cleanPath(std::string_view path);

// A check of a request's header made before its body is read, on the server's event
// loop: it must never wait (no database, no body). True lets the request go on; false
// means it has answered, and the handler does not run and no body byte is read or kept.
using PreBodyCheck = std::function<bool(Request&, ResponseWriter&)>;

// How one request is served, found by matching it once.
struct RouteMatch {
  const Handler* handler = nullptr;  // null: the router answers alone (redirect or not found)
  // The handler never waits (static files): the event loop may run it itself.
  bool runsInline = false;
  const PreBodyCheck* check = nullptr;  // null: none
  std::string location;                 // without a handler: 301 to it, or 404 when empty
  std::string_view route;               // the matched route's pattern; empty for the router's own answers

  // Runs the handler, or gives the router's own answer.
  void serve(Request& r, ResponseWriter& w) const;
};

class Router {
 public:
  // Whether a handler may wait (on the database, on anything but its request). Handlers
  // that never do (static files) may run on the server's event loops.
  enum class Waits { mayBlock, never };

  // `check`, when given, runs before the request's body is read (see PreBodyCheck);
  // only a request it lets through may have a body too large to hold in memory.
  void handle(std::string pattern, Handler handler, Waits waits = Waits::mayBlock, PreBodyCheck check = {});
  // A route whose handler waits for some requests only: `neverWaits` tells, from the
  // request alone and without waiting itself, whether this one may run on an event loop.
  void handle(std::string pattern, Handler handler, std::function<bool(const Request&)> neverWaits);
  // The route that serves the request. Valid while the router is.
  RouteMatch match(const Request& r) const;
  void serve(Request& r, ResponseWriter& w) const;
  // Every route's pattern, in registration order.
  std::vector<std::string> patterns() const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    Waits waits;
    PreBodyCheck check;
    std::function<bool(const Request&)> neverWaits;  // when set, decides per request
  };
  void add(std::string pattern, Handler handler, Waits waits, PreBodyCheck check,
           std::function<bool(const Request&)> neverWaits);
  // The route that serves the request, or null when the router answers itself with the
  // redirect in `location` (empty: not found).
  const Route* find(const Request& r, std::string& location) const;
  std::vector<Route> routes_;
};

}  // namespace zarvo::http
