#pragma once
// The catch-all handler: turns the URL path into a page name, renders pages whose file
// exists (after their page-data loader) and serves every other path as a file of the
// working directory. The back office's guard is applied before it by the route wiring.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "pages/page_data.hpp"

namespace zarvo::pages {

// A page-data loader: the named values of one page, or nothing. The request is there for
// the few public pages that read a value of the query (the page of a paged list); the
// back office's loaders read nothing of it.
using Loader = std::function<std::optional<PageData>(db::Database&, const http::Request&)>;
// Page name -> loader, compared exactly and case-sensitively. The server's wiring fills it.
using LoaderTable = std::map<std::string, Loader, std::less<>>;

// The page name of a URL path: "/" and "" are "index"; one leading "/", then one final
// ".html", then one final "/" are removed; an empty rest is "index".
std::string pageNameOf(std::string_view urlPath);

// The extension of a URL path: from the last "." to the end, provided no "/" or "\" comes
// after it; empty otherwise.
std::string_view extensionOf(std::string_view urlPath);

// True when the URL path asks for a page (no extension, or exactly ".html"); any other
// extension asks for a file.
bool isPageRequest(std::string_view urlPath);

// The handler of "/". `loaders` must outlive the route.
void handlePage(http::Request& r, http::ResponseWriter& w, db::Database& db, const LoaderTable& loaders);

}  // namespace zarvo::pages
