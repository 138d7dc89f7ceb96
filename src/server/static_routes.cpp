#include "server/static_routes.hpp"

#include "http/file_server.hpp"
#include "pages/asset_versions.hpp"

namespace zarvo::server {

http::Handler staticRoute(std::string prefix, std::filesystem::path directory, std::string cacheControl) {
  return [prefix = std::move(prefix), files = http::fileServer(std::move(directory), std::move(cacheControl))](
             http::Request& r, http::ResponseWriter& w) {
    auto strip = [&](const std::string& s) {
      return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
    };
    std::string p = strip(r.path);
    std::string rp = r.rawPath.empty() ? std::string() : strip(r.rawPath);
    if (p.size() < r.path.size() && (r.rawPath.empty() || rp.size() < r.rawPath.size())) {
      // The file server sees a copy; the request the route received stays as it was.
      http::Request inner = r;
      inner.path = std::move(p);
      inner.rawPath = std::move(rp);
      files(inner, w);
      return;
    }
    http::notFound(w);
  };
}

http::Handler assetRoute(std::string prefix, std::filesystem::path directory) {
  return [plain = staticRoute(prefix, directory), versioned = staticRoute(prefix, directory, kVersionedCacheControl)](
             http::Request& r, http::ResponseWriter& w) {
    auto version = r.queryValue("v");
    if (version && pages::assetVersions().isCurrent(r.path, *version)) {
      versioned(r, w);
    } else {
      plain(r, w);
    }
  };
}

http::Handler uploadRoute(std::string prefix, std::filesystem::path directory) {
  return [prefix, directory, files = staticRoute(prefix, directory, kUploadCacheControl)](http::Request& r,
                                                                                          http::ResponseWriter& w) {
    w.headers().set("Content-Security-Policy", "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
    w.headers().set("X-Content-Type-Options", "nosniff");
    // The folders are never listed: their names would show pictures that no page shows
    // (closed or deleted items). A folder is answered as a missing file, with or without
    // its trailing slash.
    if (r.path.starts_with(prefix)) {
      std::string rest = r.path.substr(prefix.size());
      std::error_code ec;
      if (rest.find('\0') == std::string::npos && std::filesystem::is_directory(directory / rest, ec)) {
        http::notFound(w);
        return;
      }
    }
    files(r, w);
  };
}

}  // namespace zarvo::server
