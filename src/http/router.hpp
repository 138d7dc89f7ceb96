#pragma once
// Request router. A pattern ending in "/" takes its whole subtree, any other pattern its
// own path only; the longest matching pattern wins. Before any handler runs, a path
// that is not clean (".", ".." elements, repeated slashes once decoded) is answered
// 301 to the cleaned path with the query kept, and a subtree root asked without its
// slash ("/assets") 301 to the path with it.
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
  void handle(std::string pattern, Handler handler);
  void serve(Request& r, ResponseWriter& w) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace zarvo::http
