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

class Router {
 public:
  // Whether a handler may wait (on the database, on a request body). Handlers that
  // never do (static files) may run on the server's event loops.
  enum class Waits { mayBlock, never };

  void handle(std::string pattern, Handler handler, Waits waits = Waits::mayBlock);
  // A route whose handler waits for some requests only: `neverWaits` tells, from the
  // request alone and without waiting itself, whether this one may run on an event loop.
  void handle(std::string pattern, Handler handler, std::function<bool(const Request&)> neverWaits);
  void serve(Request& r, ResponseWriter& w) const;
  // True when serving the request runs no handler that may block: its route is marked
  // Waits::never, or the router answers it alone (redirects, not found).
  bool neverBlocks(const Request& r) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    Waits waits;
    std::function<bool(const Request&)> neverWaits;  // when set, decides per request
  };
  void handle(std::string pattern, Handler handler, Waits waits, std::function<bool(const Request&)> neverWaits);
  // The route that serves the request, or null when the router answers itself with the
  // redirect in `location` (empty: not found).
  const Route* match(const Request& r, std::string& location) const;
  std::vector<Route> routes_;
};

}  // namespace zarvo::http
