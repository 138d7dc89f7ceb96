// Request targets of any bytes through target parsing and the router: nothing may
// crash, a handler only ever sees a clean path, and every redirect goes to a clean
// path of this site.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/recorder.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

using namespace zarvo::http;

namespace {

const Router& router() {
  static const Router r = [] {
    Router r;
    auto check = [](Request& req, ResponseWriter& w) {
      if (cleanPath(req.path) != req.path) std::abort();
      w.write("ok");
    };
    for (const char* pattern : {"/assets/", "/images/", "/api/branches", "/login", "/"}) r.handle(pattern, check);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Request req;
  req.method = "GET";
  if (!setTarget(req, input)) return 0;
  if (cleanPath(cleanPath(req.path)) != cleanPath(req.path)) std::abort();
  (void)req.queryValue("pr_code");
  ResponseRecorder w;
  router().serve(req, w);
  if (w.code() == 301) {
    std::string location(w.headers().get("Location"));
    std::string path = location.substr(0, location.find('?'));
    if (!path.starts_with('/') || path.starts_with("//")) std::abort();
    Request next;
    next.method = "GET";
    if (!setTarget(next, location)) std::abort();
    if (cleanPath(next.path) != next.path) std::abort();
  }
  return 0;
}
