#pragma once
// The route table of the server, in registration order, and the loader table that
// tells the page router which page name runs which page-data loader.
#include "db/database.hpp"
#include "http/router.hpp"
#include "pages/item_page.hpp"
#include "pages/page_router.hpp"

namespace zarvo::server {

pages::LoaderTable loaderTable();

// Registers every route on the router. Handlers that run statements capture the pool,
// which outlives the router; `address` tells how visitors reach the site, for the
// absolute links of the share tags and the site map.
void registerRoutes(http::Router& router, db::Database& db, const pages::SiteAddress& address = {});

}  // namespace zarvo::server
