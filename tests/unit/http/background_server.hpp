// Starts the real HTTP server on a free loopback port, on a thread of its own that lives
// as long as the test program, and answers with the given router.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"

namespace zarvo::http::test_support {

// Returns the bound port, or 0 after a test failure when the server did not start in time.
inline unsigned short startBackgroundServer(Router router) {
  std::promise<unsigned short> bound;
  auto future = bound.get_future();
  std::thread([p = std::move(bound), r = std::make_shared<const Router>(std::move(router))]() mutable {
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.onListening = [&p](unsigned short port) { p.set_value(port); };
    options.route = [r](const Request& req) { return r->match(req); };
    base::Error e = serve(options, [r](Request& req, ResponseWriter& w) { r->serve(req, w); });
    ADD_FAILURE() << "serve returned: " << e.message;
  }).detach();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the test server did not start listening within 10 s";
    return 0;
  }
  return future.get();
}

}  // namespace zarvo::http::test_support
