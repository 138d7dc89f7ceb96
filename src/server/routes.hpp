#pragma once
// The route table of the server, in registration order, and the loader table that
// tells the page router which page name runs which page-data loader.
#include "db/database.hpp"
#include <memory>

#include "http/router.hpp"
#include "ops/health.hpp"
#include "pages/page_router.hpp"

namespace zarvo::server {

pages::LoaderTable loaderTable();

// Registers every route on the router. Handlers that run statements capture the pool,
// which outlives the router.
void registerRoutes(http::Router& router, db::Database& db);

// The operator's routes under "/-/": health, readiness and the numbers. Every other
// path there is not found, so no page name can begin with "-/".
void registerOpsRoutes(http::Router& router, std::shared_ptr<const ops::OpsRoutes> routes);

}  // namespace zarvo::server
