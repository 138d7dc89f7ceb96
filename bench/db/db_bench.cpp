// Query round trips per second through a database pool, at a given number of
// concurrent clients, and the pool's own share of each round trip.
//
//   db_bench CONNECTION_STRING [--clients 1,16] [--seconds 3] [--label NAME] [--idle 0,2,64]
//
// For each client count it runs two statements for the given time on every client:
//   ping   SELECT 1
//   list   the promotion list of the back office (the content table with the
//          creator's first name), bound parameter 'P'
// and prints one line per (statement, clients): round trips per second and the mean
// latency. "held" repeats the single-client ping on one connection held for the whole
// run (a transaction), so the difference to the pooled ping is what taking a
// connection from the pool and giving it back costs.
//
// --idle (SQL Server pools) repeats the ping at each client count for each idle cap of
// the pool and counts the connections the run opened, as the session ids that the
// TDS test server hands out in order show them: with cap 0 every statement opens its
// own connection, which is what a cap below the number of concurrent requests costs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/database.hpp"

using namespace zarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPing = "SELECT 1";
constexpr std::string_view kList =
    "SELECT T1.PN_ID, T1.PN_NAME, T1.PN_IMG_1, T1.PN_DATE, T1.PN_TIME, T1.PN_STATUS, T1.PN_STATUSCLOSE, "
    "T1.US_NAME, T2.FNAME FROM CONFIG.dbo.NEWQZT_PROMOTION_NEWS AS T1 "
    "LEFT JOIN ZARVODB.dbo.EMPLOYEE AS T2 ON T1.US_NAME = T2.US_NAME "
    "WHERE T1.PN_STATUS = @p1 ORDER BY T1.PN_ID DESC";

// Runs the statement and reads every row; false on a failure.
template <class Source>
bool roundTrip(Source& src, std::string_view sql, const db::Params& params) {
  auto rows = src.query(sql, params);
  if (!rows) {
    std::fprintf(stderr, "query failed: %s\n", rows.error().message.c_str());
    return false;
  }
  for (;;) {
    auto more = (*rows)->next();
    if (!more) {
      std::fprintf(stderr, "read failed: %s\n", more.error().message.c_str());
      return false;
    }
    if (!*more) return true;
  }
}

struct Outcome {
  long trips = 0;
  long failures = 0;
  double seconds = 0;
};

Outcome runPooled(db::Database& db, std::string_view sql, const db::Params& params, int clients, double seconds) {
  std::atomic<long> trips{0}, failures{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      long mine = 0, bad = 0;
      while (Clock::now() < until) {
        if (roundTrip(db, sql, params))
          ++mine;
        else if (++bad > 100)
          break;
      }
      trips += mine;
      failures += bad;
    });
  }
  for (auto& t : threads) t.join();
  return {trips.load(), failures.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

Outcome runHeld(db::Database& db, std::string_view sql, double seconds) {
  Outcome out;
  auto tx = db.begin();
  if (!tx) {
    std::fprintf(stderr, "begin failed: %s\n", tx.error().message.c_str());
    out.failures = 1;
    return out;
  }
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    if (roundTrip(**tx, sql, {}))
      ++out.trips;
    else if (++out.failures > 100)
      break;
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (*tx)->rollback();
  return out;
}

void report(const std::string& label, const char* what, int clients, const Outcome& o) {
  double rate = o.seconds > 0 ? o.trips / o.seconds : 0;
  double latencyUs = o.trips > 0 ? o.seconds * clients / o.trips * 1e6 : 0;
  std::printf("%-8s %-5s clients=%-3d %10.0f trips/s  mean %9.1f us  (%ld trips, %ld failed)\n", label.c_str(), what,
              clients, rate, latencyUs, o.trips, o.failures);
}

// The session id of a new connection: the TDS test server numbers sessions in order,
// so the difference between two of these is the number of connections opened between.
long freshSessionId(const std::string& connection) {
  auto db = db::open(connection, {std::chrono::seconds(15), 0});
  if (!db) return -1;
  auto rows = (*db)->query("SELECT @@SPID");
  if (!rows) return -1;
  auto more = (*rows)->next();
  if (!more || !*more) return -1;
  const auto* id = std::get_if<std::int64_t>(&(*rows)->cell(0));
  return id ? static_cast<long>(*id) : -1;
}

bool runIdleCaps(const std::string& connection, const std::string& label, const std::vector<int>& caps,
                 const std::vector<int>& clientCounts, double seconds) {
  bool failed = false;
  for (int cap : caps) {
    auto db = db::open(connection, {std::chrono::seconds(15), static_cast<std::size_t>(cap)});
    if (!db) return false;
    for (int clients : clientCounts) {
      runPooled(**db, kPing, {}, clients, seconds / 4);  // warm: the pool holds what it keeps
      long before = freshSessionId(connection);
      Outcome o = runPooled(**db, kPing, {}, clients, seconds);
      long after = freshSessionId(connection);
      long opened = before >= 0 && after >= 0 ? after - before - 1 : -1;
      double rate = o.seconds > 0 ? o.trips / o.seconds : 0;
      std::printf("%-8s ping  clients=%-3d idle=%-3d %9.0f trips/s  opened %ld connections (%.1f per 1000 trips)\n",
                  label.c_str(), clients, cap, rate, opened, o.trips > 0 ? opened * 1000.0 / o.trips : 0.0);
      failed = failed || o.failures;
    }
  }
  return !failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONNECTION_STRING [--clients 1,16] [--seconds 3] [--label NAME]\n", argv[0]);
    return 2;
  }
  std::string connection = argv[1];
  std::vector<int> clientCounts = {1, 16};
  double seconds = 3;
  std::string label = "db";
  std::vector<int> idleCaps;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view key = argv[i];
    if (key == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (key == "--label") {
      label = argv[i + 1];
    } else if (key == "--clients" || key == "--idle") {
      std::vector<int>& list = key == "--clients" ? clientCounts : idleCaps;
      list.clear();
      for (std::string_view s = argv[i + 1]; !s.empty();) {
        auto comma = s.find(',');
        list.push_back(std::atoi(std::string(s.substr(0, comma)).c_str()));
        s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
      }
    }
  }
  if (seconds <= 0 || seconds > 60) seconds = 3;

  auto db = db::open(connection);
  if (!db) {
    std::fprintf(stderr, "Error opening database: %s\n", db.error().message.c_str());
    return 1;
  }
  if (auto p = (*db)->ping(); !p) {
    std::fprintf(stderr, "Cannot connect to database: %s\n", p.error().message.c_str());
    return 1;
  }
  if (!idleCaps.empty()) return runIdleCaps(connection, label, idleCaps, clientCounts, seconds) ? 0 : 1;
  bool failed = false;
  const db::Params listParams = {std::string("P")};
  for (int clients : clientCounts) {
    Outcome ping = runPooled(**db, kPing, {}, clients, seconds);
    report(label, "ping", clients, ping);
    Outcome list = runPooled(**db, kList, listParams, clients, seconds);
    report(label, "list", clients, list);
    failed = failed || ping.failures || list.failures;
  }
  // The pool's share: pooled and held runs of the same statement, interleaved twice so
  // that a slow moment of the machine does not land on one side only; best of each.
  double pooledUs = 0, heldUs = 0;
  long heldFailures = 0;
  for (int round = 0; round < 2; ++round) {
    Outcome pooled = runPooled(**db, kPing, {}, 1, seconds / 2);
    Outcome held = runHeld(**db, kPing, seconds / 2);
    heldFailures += held.failures + pooled.failures;
    if (round == 1) report(label, "held", 1, held);
    if (pooled.trips > 0) {
      double us = pooled.seconds / pooled.trips * 1e6;
      pooledUs = pooledUs == 0 ? us : std::min(pooledUs, us);
    }
    if (held.trips > 0) {
      double us = held.seconds / held.trips * 1e6;
      heldUs = heldUs == 0 ? us : std::min(heldUs, us);
    }
  }
  if (pooledUs > 0 && heldUs > 0)
    std::printf("%-8s pool overhead per round trip: %.1f us (pooled %.1f us, held %.1f us)\n", label.c_str(),
                pooledUs - heldUs, pooledUs, heldUs);
  return failed || heldFailures ? 1 : 0;
}
