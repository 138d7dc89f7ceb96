// Listening, accepting and stopping: one event loop per core; the first accepts and
// gives each connection to the loop with the fewest; a timer per loop applies the
// connections' time limits; the signals of an orderly stop.
#include "http/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "http/server_connection.hpp"

namespace zarvo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The system's text for the code, in lower case as error texts are written inside a
// sentence ("bind: address already in use").
std::string errorText(const boost::system::error_code& ec) { return base::lowerFirstLetter(ec.message()); }

base::Error listenError(std::string_view address, std::string_view op, const boost::system::error_code& ec) {
  return base::Error{fmt::format("listen tcp {}: {}: {}", address, op, errorText(ec))};
}

struct HostPort {
  std::string host;
  std::string port;
};

base::Result<HostPort> splitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::fail(fmt::format("listen tcp {}: missing port in address", address));
  HostPort hp{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  if (hp.host.starts_with('[')) {
    if (!hp.host.ends_with(']')) return base::fail(fmt::format("listen tcp {}: missing ']' in address", address));
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return base::fail(fmt::format("listen tcp {}: too many colons in address", address));
  }
  if (hp.port.empty()) hp.port = "0";
  return hp;
}

// Opens, binds and listens on the endpoint; on failure returns the step and its code.
std::optional<std::pair<const char*, boost::system::error_code>> openAcceptor(tcp::acceptor& acceptor,
                                                                              const tcp::endpoint& endpoint,
                                                                              bool dualStack) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::pair{"socket", ec};
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::pair{"bind", ec};
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::pair{"listen", ec};
  }
  return std::nullopt;
}

base::Result<void> listenOn(tcp::acceptor& acceptor, asio::io_context& context, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());

  tcp::resolver resolver(context);
  boost::system::error_code ec;
  // An empty host resolves to the wildcard addresses; only the port matters then.
  auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    if (!ec) ec = asio::error::host_not_found;
    return base::fail(fmt::format("listen tcp {}: lookup: {}", address, errorText(ec)));
  }

  if (hp->host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, else plain IPv4.
    unsigned short port = results.begin()->endpoint().port();
    auto failed = openAcceptor(acceptor, tcp::endpoint(tcp::v6(), port), true);
    if (!failed) return {};
    if (failed->first != std::string_view("socket"))
      return std::unexpected(listenError(address, failed->first, failed->second));
    failed = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), port), false);
    if (!failed) return {};
    return std::unexpected(listenError(address, failed->first, failed->second));
  }

  std::optional<std::pair<const char*, boost::system::error_code>> failed;
  for (const auto& entry : results) {
    failed = openAcceptor(acceptor, entry.endpoint(), false);
    if (!failed) return {};
  }
  return std::unexpected(listenError(address, failed->first, failed->second));
}

// Accept failures that pass: the process or the system is short of descriptors or
// memory for a moment, or the client gave up before it was accepted.
bool isTemporary(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == e::no_buffer_space || ec == e::no_memory || ec == e::connection_aborted ||
         ec == e::interrupted || ec == e::try_again || ec == e::would_block ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::protocol_error ||
         ec == e::connection_reset || ec == e::network_down || ec == e::network_unreachable ||
         ec == e::host_unreachable || ec == boost::system::errc::operation_not_permitted;
}

// Failures of the system running short (descriptors, memory) rather than of one client.
bool isShortage(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == e::no_buffer_space || ec == e::no_memory;
}

// One event loop: its context, its connections, its handle on the listening socket.
// Members are destroyed in reverse: the acceptor, then the context (and with it the
// coroutines of connections still open), then the list they leave.
struct Loop {
  LoopConnections connections;
  std::unique_ptr<asio::io_context> context = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
};

struct Server {
  Server(const ServerOptions& o, Handler root)
      : options(o),
        shared(std::move(root), o.route, o.headerLimit,
               ConnectionLimits{o.headerTimeout, o.keepAliveTimeout, o.bodyTimeout, o.sendTimeout}, o.workerThreads) {
    shared.tls = o.tls;
    shared.around = o.around;
    shared.observer = o.observer;
    shared.trustedProxies = o.trustedProxies;
    shared.formBodyLimit = o.formBodyLimit;
    shared.spoolBodyLimit = o.spoolBodyLimit;
    shared.connectionsPerClient = o.connectionsPerClient;
    // Handshakes take milliseconds: a client (an office behind one address, even) has
    // only a few under way at once, while one that holds many open is making them cost.
    if (o.connectionsPerClient != 0) shared.handshakesPerClient = std::max<std::size_t>(8, o.connectionsPerClient / 8);
    shared.headerMemory = o.headerMemory;
    shared.bodyMemory = o.bodyMemory;
  }

  const ServerOptions& options;
  ServerShared shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t maxConnections = 0;
  std::atomic<std::chrono::steady_clock::rep> lastPauseLog{0};
  std::mutex errorMu;
  std::optional<base::Error> error;

  // Counts a new connection in, unless the cap is reached.
  bool reserveConnection() {
    auto n = shared.connections.load(std::memory_order_relaxed);
    while (n < maxConnections)
      if (shared.connections.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
  }

  void stopLoops() {
    for (auto& loop : loops) loop->context->stop();
  }

  void fail(base::Error e) {
    {
      std::lock_guard lock(errorMu);
      if (!error) error = std::move(e);
    }
    stopLoops();
  }

  // Logs a pause in accepting, at most once a minute: a server held at its limit
  // does not fill the log.
  void logPause(std::string_view why) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = lastPauseLog.load(std::memory_order_relaxed);
    if (last != 0 && now - last < std::chrono::steady_clock::duration(std::chrono::minutes(1)).count()) return;
    if (lastPauseLog.compare_exchange_strong(last, now))
      base::logf("http: {}; new connections wait until some close", why);
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Gives the connection to the loop with the fewest, to be served there.
void handOver(Server& server, tcp::socket socket) {
  Loop* target = server.loops.front().get();
  for (auto& loop : server.loops)
    if (loop->connections.count() < target->connections.count()) target = loop.get();
  target->connections.counted();
  if (target == server.loops.front().get()) {  // the accepting loop itself
    asio::co_spawn(*target->context, serveConnection(std::move(socket), server.shared, target->connections),
                   asio::detached);
    return;
  }
  boost::system::error_code ec;
  auto protocol = socket.local_endpoint(ec).protocol();
  int fd = socket.release(ec);
  if (ec) {
    target->connections.uncounted();
    server.shared.connections.fetch_sub(1, std::memory_order_relaxed);
    return;  // the socket closes with its object
  }
  asio::post(*target->context, [&server, target, protocol, fd] {
    tcp::socket moved(*target->context);
    boost::system::error_code error;
    moved.assign(protocol, fd, error);
    if (error) {
      ::close(fd);
      target->connections.uncounted();
      server.shared.connections.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    asio::co_spawn(*target->context, serveConnection(std::move(moved), server.shared, target->connections),
                   asio::detached);
  });
}

// Near the cap, connections that only wait (for a request, or in the middle of its
// header) make room for new ones: each loop ends the one of its own waiting longest.
void makeRoom(Server& server) {
  std::size_t cap = server.maxConnections;
  std::size_t highWater = cap - std::max<std::size_t>(1, cap / 20);
  if (server.shared.connections.load(std::memory_order_relaxed) < highWater) return;
  for (auto& loop : server.loops) {
    Loop* l = loop.get();
    asio::post(*l->context, [l] { l->connections.closeOldestWaiting(1); });
  }
}

// Takes the connections already waiting in the kernel's queue, up to a batch, without
// waiting for more. A loop busy serving comes back to its accepting coroutine only once
// a turn: taking one connection a turn left a burst of new visitors waiting for seconds.
// Errors are left for the next asynchronous accept to meet.
void acceptWaiting(Server& server, Loop& loop) {
  constexpr int kAcceptBatch = 128;
  for (int i = 0; i < kAcceptBatch && !server.shared.stopping; ++i) {
    if (!server.reserveConnection()) return;
    boost::system::error_code ec;
    tcp::socket socket(*loop.context);
    loop.acceptor->accept(socket, ec);  // the acceptor does not block: see serve()
    if (ec) {
      server.shared.connections.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    handOver(server, std::move(socket));
  }
}

// Accepts on the first loop and spreads the connections over all of them.
asio::awaitable<void> acceptLoop(Server& server, Loop& loop) {
  for (;;) {
    makeRoom(server);
    if (server.shared.connections.load(std::memory_order_relaxed) >= server.maxConnections) {
      // At the cap: the connections already open are served, new ones wait in the
      // kernel's queue.
      server.logPause(fmt::format("connection limit of {} reached", server.maxConnections));
      co_await pause(std::chrono::milliseconds(50));
      if (server.shared.stopping) co_return;
      continue;
    }
    auto [ec, socket] = co_await loop.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (server.shared.stopping) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (isShortage(ec)) {
        server.logPause("cannot accept: " + errorText(ec));
        co_await pause(std::chrono::milliseconds(100));
        continue;
      }
      if (isTemporary(ec)) continue;
      server.fail(base::Error{fmt::format("accept tcp {}: {}", server.options.listen, errorText(ec))});
      co_return;
    }
    // Another loop may have taken the last place meanwhile: this connection then waits
    // for one, as those still in the kernel's queue do.
    while (!server.reserveConnection()) {
      server.logPause(fmt::format("connection limit of {} reached", server.maxConnections));
      co_await pause(std::chrono::milliseconds(50));
      if (server.shared.stopping) co_return;
    }
    handOver(server, std::move(socket));
    acceptWaiting(server, loop);
  }
}

// Gives the memory of a burst back to the system once it is over. The allocator keeps
// what was freed for later use; after thousands of connections (TLS sessions, bodies,
// buffers) have come and gone, that is most of the process. The load is the open
// connections plus the large-header and body memory in 64 KiB units; when it has fallen
// to half of its highest since the last trim (from at least kBurst), the free memory is
// trimmed, on a thread of its own so that no loop waits for it.
class BurstTrim {
 public:
  void tick(const ServerShared& shared) {
    std::size_t load =
        shared.connections.load(std::memory_order_relaxed) + (shared.headerMemoryUsed.load(std::memory_order_relaxed) +
                                                              shared.bodyMemoryUsed.load(std::memory_order_relaxed)) /
                                                                 (64 * 1024);
    peak_ = std::max(peak_, load);
    if (peak_ < kBurst || load > peak_ / 2) return;
    peak_ = load;
    static std::atomic<bool> trimming{false};
    if (trimming.exchange(true)) return;
    std::thread([] {
      ::malloc_trim(0);
      trimming = false;
    }).detach();
  }

 private:
  static constexpr std::size_t kBurst = 64;
  std::size_t peak_ = 0;
};

// Ends the waits of connections past their time limits, a few times a second.
asio::awaitable<void> sweepLoop(Server& server, Loop& loop, std::size_t index) {
  asio::steady_timer timer(*loop.context);
  BurstTrim trim;
  for (int tick = 0;; ++tick) {
    timer.expires_after(std::chrono::milliseconds(200));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The timer firing shows the loop turns (the watchdog reads it).
    if (server.options.monitor) server.options.monitor->turned(index);
    loop.connections.sweep(std::chrono::steady_clock::now());
    // One loop looks after the process's memory, every few seconds.
    if (index == 0 && tick % 10 == 0) trim.tick(server.shared);
    if (server.shared.stopping && loop.connections.empty()) co_return;
  }
}

// Runs fn on every loop's own thread, and waits until all have run it.
template <class Fn>
asio::awaitable<void> onEveryLoop(Server& server, Fn fn) {
  auto left = std::make_shared<std::atomic<std::size_t>>(server.loops.size());
  for (auto& loop : server.loops) {
    Loop* l = loop.get();
    asio::post(*l->context, [l, fn, left] {
      fn(*l);
      left->fetch_sub(1);
    });
  }
  while (left->load() > 0) co_await pause(std::chrono::milliseconds(5));
}

asio::awaitable<void> stopInOrder(Server& server, int signal) {
  auto started = std::chrono::steady_clock::now();
  server.shared.stopping = true;
  if (server.options.onStopping) server.options.onStopping();
  co_await onEveryLoop(server, [](Loop& l) {
    boost::system::error_code ignored;
    if (l.acceptor) l.acceptor->close(ignored);
    l.connections.closeIdle();
  });
  const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
  while (server.shared.connections.load() > 0 && std::chrono::steady_clock::now() - started < server.options.stopGrace)
    co_await pause(std::chrono::milliseconds(20));
  std::size_t left = server.shared.connections.load();
  if (left == 0) {
    base::logf("http: {} received: stopped after every request in flight finished", name);
  } else {
    co_await onEveryLoop(server, [](Loop& l) { l.connections.abortAll(); });
    base::logf("http: {} received: stopped; {} connection(s) still busy after {} s were cut off", name, left,
               std::chrono::duration_cast<std::chrono::seconds>(server.options.stopGrace).count());
    // Let the cut connections end where they can; a handler still running on a worker
    // keeps its connection until the process ends.
    auto cut = std::chrono::steady_clock::now();
    while (server.shared.connections.load() > 0 && std::chrono::steady_clock::now() - cut < std::chrono::seconds(1))
      co_await pause(std::chrono::milliseconds(20));
  }
  server.stopLoops();
}

// Reads the certificate and key again on each SIGHUP, for the connections that follow.
void reloadOnHangUp(asio::signal_set& signals, TlsContext& tls) {
  signals.async_wait([&signals, &tls](const boost::system::error_code& e, int) {
    if (e) return;
    if (auto ok = tls.reload(); ok) {
      base::logf("http: SIGHUP received: TLS certificate {} read again; new connections use it", tls.certFile());
      tls.warnIfExpiring();
    } else {
      base::logf("http: SIGHUP received: cannot read the TLS certificate again, the current one stays: {}",
                 ok.error().message);
    }
    reloadOnHangUp(signals, tls);
  });
}

}  // namespace

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 30)) return 1u << 30;
  return static_cast<std::size_t>(limit.rlim_cur);
}

base::Error serve(const ServerOptions& options, Handler root) {
  // A write to a connection the client has reset must fail with EPIPE, not end the
  // process (sendfile has no flag to ask for that).
  ::signal(SIGPIPE, SIG_IGN);

  auto server = std::make_unique<Server>(options, std::move(root));
  std::size_t loopCount = options.loops;
  if (loopCount == 0) loopCount = base::usableCores();
  for (std::size_t i = 0; i < loopCount; ++i) server->loops.push_back(std::make_unique<Loop>());
  Loop& first = *server->loops.front();

  first.acceptor.emplace(*first.context);
  if (auto ok = listenOn(*first.acceptor, *first.context, options.listen); !ok) return ok.error();
  {
    boost::system::error_code nb;
    first.acceptor->non_blocking(true, nb);  // acceptWaiting() must never wait
    if (nb) return base::Error{fmt::format("listen tcp {}: {}", options.listen, nb.message())};
  }
  // Descriptors: one per connection, and a margin for files, the database and logs.
  std::size_t descriptors = raiseDescriptorLimit();
  server->maxConnections = options.maxConnections != 0
                               ? options.maxConnections
                               : std::max<std::size_t>(16, descriptors - std::min<std::size_t>(descriptors / 2, 256));

  boost::system::error_code ec;
  auto local = first.acceptor->local_endpoint(ec);
  if (options.onListening) options.onListening(ec ? 0 : local.port());

  std::optional<asio::signal_set> signals;
  if (options.stopOnSignals) {
    signals.emplace(*first.context, SIGTERM, SIGINT);
    signals->async_wait([s = server.get()](const boost::system::error_code& e, int signal) {
      if (!e) asio::co_spawn(*s->loops.front()->context, stopInOrder(*s, signal), asio::detached);
    });
  }

  std::optional<asio::signal_set> hangUps;
  if (options.tls) {
    hangUps.emplace(*first.context, SIGHUP);
    reloadOnHangUp(*hangUps, *options.tls);
  }

  asio::co_spawn(*first.context, acceptLoop(*server, first), asio::detached);
  for (std::size_t i = 0; i < server->loops.size(); ++i) {
    asio::co_spawn(*server->loops[i]->context, sweepLoop(*server, *server->loops[i], i), asio::detached);
  }
  if (options.monitor) {
    options.monitor->attach(
        [s = server.get()] {
          auto w = s->shared.workers.load();
          return ServerMonitor::Load{s->shared.connections.load(std::memory_order_relaxed), w.busy, w.queued,
                                     w.threads};
        },
        loopCount);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loopCount; ++i) {
    asio::io_context& context = *server->loops[i]->context;
    threads.emplace_back([&context, i] {
      base::nameThread(fmt::format("loop {}", i));
      auto work = asio::make_work_guard(context);
      context.run();
    });
  }
  // The first loop runs on a thread of its own too, so that every loop carries its name
  // and the process keeps its own (what ps, pgrep and systemd show).
  std::thread firstThread([&first] {
    base::nameThread("loop 0");
    auto work = asio::make_work_guard(*first.context);
    first.context->run();
  });
  firstThread.join();
  server->stopLoops();
  for (auto& t : threads) t.join();
  if (options.monitor) options.monitor->detach();
  signals.reset();
  hangUps.reset();

  base::Error result = server->error ? *server->error : base::Error{};
  if (server->shared.connections.load() > 0) {
    // Handlers still running on workers use the server's state: it stays for them until
    // the process ends, which it does right after an orderly stop.
    (void)server.release();
  }
  return result;
}

}  // namespace zarvo::http
