#include "pages/page_router.hpp"

#include <sys/stat.h>

#include "http/file_server.hpp"
#include "pages/render.hpp"

namespace zarvo::pages {

namespace {

// Back-office pages are never kept by the browser: after a logout, Back must not show a
// staff page from its cache.
void neverStore(http::ResponseWriter& w) { w.headers().set("Cache-Control", "no-store"); }

// Status of the page file, relative to the working directory. A name holding a NUL byte
// cannot name a file: the system call would see only the part before it.
bool pageFileExists(const std::string& file) {
  if (file.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

}  // namespace

std::string pageNameOf(std::string_view p) {
  if (p == "/") p = "/index";
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with(".html")) p.remove_suffix(5);
  if (p.ends_with('/')) p.remove_suffix(1);
  return p.empty() ? std::string("index") : std::string(p);
}

std::string_view extensionOf(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '.') return p.substr(i - 1);
    if (c == '/' || c == '\\') return {};
  }
  return {};
}

bool isPageRequest(std::string_view p) {
  if (p == "/") p = "/index";
  if (p.starts_with('/')) p.remove_prefix(1);
  std::string_view e = extensionOf(p);
  return e.empty() || e == ".html";
}

void handlePage(http::Request& r, http::ResponseWriter& w, db::Database& db, const LoaderTable& loaders) {
  if (isPageRequest(r.path)) {
    std::string name = pageNameOf(r.path);
    if (pageFileExists(name + ".html")) {
      std::optional<PageData> data;
      if (auto it = loaders.find(name); it != loaders.end() && it->second) data = it->second(db, r);
      if (r.path.starts_with("/backend_setting/")) neverStore(w);
      renderPage(r, w, name, std::move(data));
      return;
    }
  }
  // Style sheets and scripts change under the same names: checked again before each use.
  http::serveFile(r, w, "." + r.path, "no-cache");
}

}  // namespace zarvo::pages
