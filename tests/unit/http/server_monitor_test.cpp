// The server's monitor sees an event loop that stops turning: a handler that holds the
// loop makes loopsTurning() false until the loop is free again (the watchdog reads it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "http/server_monitor.hpp"

namespace zarvo::http {
namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// One GET over a fresh connection; the reply's status line.
std::string get(unsigned short port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

TEST(ServerMonitor, ALoopHeldByAHandlerIsSeenStalled) {
  auto monitor = std::make_shared<ServerMonitor>();
  auto router = std::make_shared<Router>();
  // Handlers that say they never wait run on the loop itself: this one breaks that
  // promise, as a fault would.
  router->handle(
      "/stall",
      [](Request&, ResponseWriter& w) {
        std::this_thread::sleep_for(1500ms);
        w.write("done");
      },
      Router::Waits::never);
  std::promise<unsigned short> bound;
  auto port = bound.get_future();
  std::thread([&bound, router, monitor] {
    ServerOptions options;
    options.listen = "127.0.0.1:0";
    options.loops = 1;
    options.monitor = monitor;
    options.onListening = [&bound](unsigned short p) { bound.set_value(p); };
    options.route = [router](const Request& r) { return router->match(r); };
    (void)serve(options, [router](Request& r, ResponseWriter& w) { router->serve(r, w); });
  }).detach();
  ASSERT_EQ(port.wait_for(10s), std::future_status::ready);
  unsigned short p = port.get();

  auto turning = [&] { return monitor->loopsTurning(400ms); };
  ASSERT_TRUE(waitFor(turning, 2s)) << "an idle loop turns";
  auto stalled = std::async(std::launch::async, [p] { return get(p, "/stall"); });
  EXPECT_TRUE(waitFor([&] { return !turning(); }, 1200ms)) << "the held loop must be seen stalled";
  EXPECT_EQ(stalled.get(), "HTTP/1.1 200 OK");
  EXPECT_TRUE(waitFor(turning, 2s)) << "and turning again once it is free";
}

}  // namespace
}  // namespace zarvo::http
