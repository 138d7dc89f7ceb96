#pragma once
// Where a request was sent from, as the browser says it: the Origin header, or without
// one the Referer. Browsers send one of them with every form post and script request,
// and neither can be set by a page of another site.
#include <string_view>

#include "http/request.hpp"

namespace zarvo::http {

enum class RequestSource {
  unknown,      // neither header: a client that is not a browser page
  sameOrigin,   // a page of the site itself
  otherOrigin,  // a page of another site, an opaque origin ("null") or an unreadable header
};

// Compares the request's Origin (else Referer) with the site's origin: `siteOrigin` when
// it is not empty ("https://shop.example", as parseOrigin writes it), else the request's
// Host. Schemes http and https only; a missing port is the scheme's default. Against
// Host, which carries no scheme, the host and port alone are compared, so a site behind
// a proxy that ends TLS is still its own origin.
RequestSource requestSource(const Request& r, std::string_view siteOrigin);

}  // namespace zarvo::http
