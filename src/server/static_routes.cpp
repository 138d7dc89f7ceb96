#include "server/static_routes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "http/file_server.hpp"
#include "http/status.hpp"
#include "images/images.hpp"
#include "pages/asset_versions.hpp"

namespace zarvo::server {

http::Handler staticRoute(std::string prefix, std::filesystem::path directory, std::string cacheControl) {
  return [prefix = std::move(prefix), files = http::fileServer(std::move(directory), std::move(cacheControl))](
             http::Request& r, http::ResponseWriter& w) {
    auto strip = [&](const std::string& s) { return s.starts_with(prefix) ? s.substr(prefix.size()) : s; };
    std::string p = strip(r.path);
    std::string rp = r.rawPath.empty() ? std::string() : strip(r.rawPath);
    if (p.size() < r.path.size() && (r.rawPath.empty() || rp.size() < r.rawPath.size())) {
      // The file server sees the path without the prefix; the request gets its own path
      // back afterwards, for whoever looks at it after the route (the access log).
      std::swap(r.path, p);
      std::swap(r.rawPath, rp);
      struct Restore {
        http::Request& r;
        std::string& path;
        std::string& rawPath;
        ~Restore() {
          std::swap(r.path, path);
          std::swap(r.rawPath, rawPath);
        }
      } restore{r, p, rp};
      files(r, w);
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

namespace {

// The sized copy the request asks for, when it asks for one.
std::optional<images::SizedRequest> sizedCopyAsked(std::string_view prefix, const http::Request& r) {
  if (!r.path.starts_with(prefix)) return std::nullopt;
  return images::parseSizedPath(std::string_view(r.path).substr(prefix.size()));
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool plainFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The type a stored file is served with: the picture its bytes begin as (the formats the
// back office stores), or a drawing named ".svg" whose text is one (the demo's pictures,
// put in place by hand; the route's sandbox policy keeps any script in it from running).
// Empty for anything else, which then goes as a download.
static std::string_view storedPictureType(std::string_view name, std::string_view head) {
  if (std::string_view picture = images::pictureContentType(head); !picture.empty()) return picture;
  if (!base::asciiLower(name).ends_with(".svg")) return {};
  std::string_view text = base::trim(head);
  if (text.starts_with("<?xml")) {
    auto end = text.find("?>");
    text = end == std::string_view::npos ? std::string_view() : base::trim(text.substr(end + 2));
  }
  while (text.starts_with("<!--")) {
    auto end = text.find("-->");
    text = end == std::string_view::npos ? std::string_view() : base::trim(text.substr(end + 3));
  }
  return text.starts_with("<svg") ? "image/svg+xml" : "";
}

bool uploadNeverWaits(std::string_view prefix, const http::Request& r) {
  auto asked = sizedCopyAsked(prefix, r);
  return !asked || fileExists(images::copyPath(asked->folder, asked->storedName, asked->width, asked->format));
}

http::Handler uploadRoute(std::string prefix, std::filesystem::path directory) {
  return [prefix, directory, files = staticRoute(prefix, directory, kUploadCacheControl)](http::Request& r,
                                                                                          http::ResponseWriter& w) {
    w.headers().set("Content-Security-Policy",
                    "sandbox; default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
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
    if (auto asked = sizedCopyAsked(prefix, r);
        asked && !fileExists(images::copyPath(asked->folder, asked->storedName, asked->width, asked->format))) {
      // Older pictures, and pictures put in place by hand, get their copies when first asked.
      if (!plainFile(images::originalPath(asked->folder, asked->storedName))) {
        http::notFound(w);
        return;
      }
      auto made = images::ensureCopies(asked->folder, asked->storedName);
      if (!made) {
        images::reportNoCopies(asked->folder, asked->storedName, made.error().message);
        http::notFound(w);
        return;
      }
      // A picture narrower than the width asked for has its widest copy at its own width.
      int widest = made->widths.back();
      if (asked->width > widest && std::ranges::find(made->widths, asked->width) == made->widths.end()) {
        http::redirect(r, w, images::sizedUrl(asked->folder, asked->storedName, widest, asked->format),
                       http::status::found);
        return;
      }
    }
    // A stored file is served as the picture it is, whatever its name: one named
    // "x.html" by a client is never shown as a page.
    http::servePicturesOnly(r, storedPictureType);
    files(r, w);
  };
}

}  // namespace zarvo::server
