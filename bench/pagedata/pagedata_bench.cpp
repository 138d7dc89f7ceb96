// Where the time of one catalogue page request goes, without the network, and how the
// catalogue grouping scales with the number of rows.
//
//   pagedata_bench DB_DIR SITE_DIR [--reps N] [--scale 5000,50000,500000]
//
// DB_DIR holds CONFIG.sqlite and ZARVODB.sqlite (the embedded backend); SITE_DIR is the
// site the pages are rendered from. Every piece runs single-threaded; the figure of a
// piece is the median thread CPU time over N repetitions (wall time is printed beside
// it: on a busy machine it mostly measures the other processes). The pieces of the page
// are timed in rounds, one run of each per round, so a change of load hits them alike.
//
// Pieces of the catalogue page, in the order a request meets them:
//   catalogue statement   the catalogue query run to its end, no column read
//   + rows read           the same with every column read in its kind into MotorcycleFuel
//   statement, new connection  the catalogue query on a connection opened for it
//   brand-list statement  the brand list, names read
//   groupCatalogue        the grouping of the rows read above
//   toValue               the three views turned into template values, each on its own
//   cataloguePageData     the same three views as the loader builds them, every row one
//                         record shared by Motorcycles and BrandGroups (includes a copy
//                         of the rows, which the loader moves instead)
//   loader                loadMotorcycleCatalogue as the server calls it (log lines to /dev/null)
//   template set          reading and parsing the page file and the nine shared files
//   + escape              the same plus the escaping analysis of the page
//   kept template set     the set as a request gets it from the template cache (ten
//                         stats; files older than the cache's window)
//   renderPage            the page rendered into an in-memory response from page data
//                         made once (kept template set, execution, page model)
//   page request          loader + renderPage, as one request runs them
// and of the branch endpoint: the branch statement alone, and handleBranchesApi whole.
//
// The scale part times groupCatalogue on made-up rows of the catalogue's shape at each
// row count, with the families fixed (168, as in the generated database) and with the
// families growing with the rows (one per 30 rows), and prints the cost per row.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "auth/session.hpp"
#include "db/database.hpp"
#include "db/kinds.hpp"
#include "http/recorder.hpp"
#include "pagedata/branches.hpp"
#include "pagedata/catalogue_grouping.hpp"
#include "pagedata/loaders.hpp"
#include "pagedata/records.hpp"
#include "pagedata/statements.hpp"
#include "pages/render.hpp"
#include "pages/template_cache.hpp"

using namespace zarvo;

namespace {

constexpr std::string_view kPage = "backend_setting/main_motorcycle_fuel";

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
  double cpu = 0;   // median thread CPU seconds
  double wall = 0;  // median wall seconds
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `body` once to warm up, then `reps` times.
Timing measure(int reps, const std::function<void()>& body) {
  body();
  std::vector<double> cpu, wall;
  for (int i = 0; i < reps; ++i) {
    auto w0 = std::chrono::steady_clock::now();
    double c0 = threadCpuSeconds();
    body();
    cpu.push_back(threadCpuSeconds() - c0);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
  }
  return {median(cpu), median(wall)};
}

// Times several pieces in rounds, one run of each per round, after one warm-up run of
// each: a piece's figure is the median over the rounds.
std::vector<Timing> measureAll(int reps, const std::vector<std::function<void()>>& pieces) {
  for (const auto& p : pieces) p();
  std::vector<std::vector<double>> cpu(pieces.size()), wall(pieces.size());
  for (int i = 0; i < reps; ++i) {
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      auto w0 = std::chrono::steady_clock::now();
      double c0 = threadCpuSeconds();
      pieces[k]();
      cpu[k].push_back(threadCpuSeconds() - c0);
      wall[k].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count());
    }
  }
  std::vector<Timing> out;
  for (std::size_t k = 0; k < pieces.size(); ++k) out.push_back({median(cpu[k]), median(wall[k])});
  return out;
}

// Standard error, also while QuietLog has sent descriptor 2 to /dev/null.
int errorFd = 2;

[[noreturn]] void fail(const std::string& what) {
  dprintf(errorFd, "pagedata_bench: %s\n", what.c_str());
  std::exit(1);
}

// The log lines of the loaders and the endpoint go to /dev/null while they are timed.
class QuietLog {
 public:
  QuietLog() : saved_(dup(2)) {
    errorFd = saved_;
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietLog() {
    errorFd = 2;
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

std::size_t runToEnd(db::Database& db, std::string_view sql, const db::Params& params = {}) {
  auto rows = db.query(sql, params);
  if (!rows) fail("statement: " + rows.error().message);
  std::size_t n = 0;
  while (true) {
    auto more = (*rows)->next();
    if (!more) fail("reading rows: " + more.error().message);
    if (!*more) return n;
    ++n;
  }
}

// The page data of a loader, which must give some.
pages::PageData loaderData(std::optional<pages::PageData> (*loader)(db::Database&), db::Database& db) {
  QuietLog quiet;
  auto data = loader(db);
  if (!data) fail("the loader gave no page data");
  return std::move(*data);
}

template <class T>
T must(base::Result<T> r) {
  if (!r) fail(r.error().message);
  return std::move(*r);
}

// The catalogue rows with every column read in its kind, as the loader reads them.
std::vector<pagedata::MotorcycleFuel> readCatalogue(db::Database& db) {
  auto rows = db.query(pagedata::sql::kCatalogue);
  if (!rows) fail("catalogue statement: " + rows.error().message);
  std::vector<pagedata::MotorcycleFuel> out;
  while (must((*rows)->next())) {
    const db::Rows& r = **rows;
    pagedata::MotorcycleFuel m;
    must(db::readText(r.cell(0)));
    m.Count = must(db::readInt32(r.cell(1)));
    must(db::readInt32(r.cell(2)));
    m.BrandNo = must(db::readText(r.cell(3)));
    m.BrandName = must(db::readText(r.cell(4)));
    must(db::readText(r.cell(5)));
    must(db::readText(r.cell(6)));
    m.ModelFName = must(db::readText(r.cell(7)));
    m.ProductTechName = must(db::readText(r.cell(8)));
    m.ModelName = must(db::readText(r.cell(9)));
    m.Price = must(db::readNumber(r.cell(10)));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> readBrands(db::Database& db) {
  auto rows = db.query(pagedata::sql::kBrandList);
  if (!rows) fail("brand-list statement: " + rows.error().message);
  std::vector<std::string> out;
  while (must((*rows)->next())) out.push_back(must(db::readText((*rows)->cell(1))));
  return out;
}

// Made-up catalogue rows: 14 brands, `families` family names spread over them, texts of
// the lengths the real rows have.
std::vector<pagedata::MotorcycleFuel> madeUpRows(std::size_t n, std::size_t families,
                                                 std::vector<std::string>& brands) {
  static const char* kBrands[] = {"BAJAJ",         "CYCLONE", "GPX",     "HONDA",     "KTM",    "KAWASAKI", "MOTOPLUS",
                                  "ROYAL ENFIELD", "RYUKA",   "SCOMADI", "STALLIONS", "SUZUKI", "VESPA",    "YAMAHA"};
  brands.assign(std::begin(kBrands), std::end(kBrands));
  std::sort(brands.begin(), brands.end());
  std::vector<pagedata::MotorcycleFuel> rows;
  rows.reserve(n);
  std::size_t familiesPerBrand = std::max<std::size_t>(1, families / 14);
  for (std::size_t i = 0; i < n; ++i) {
    pagedata::MotorcycleFuel m;
    std::size_t b = i % 14;
    m.Count = static_cast<std::int64_t>(i % 7);
    m.BrandNo = fmt::format("B{:02d}", b);
    m.BrandName = kBrands[b];
    m.ModelFName = fmt::format("{} ตระกูล {}", kBrands[b], (i / 14) % familiesPerBrand);
    m.ProductTechName = fmt::format("{}{:06d}", m.BrandNo, i);
    m.ModelName = fmt::format("รถจักรยานยนต์ {} รุ่น {} สีแดงดำ", m.BrandNo, i);
    m.Price = 29900 + static_cast<double>((i * 7919) % 450000);
    rows.push_back(std::move(m));
  }
  return rows;
}

void line(const char* name, const Timing& t, double whole) {
  std::printf("  %-26s %9.3f ms CPU %9.3f ms wall %7.1f %%\n", name, t.cpu * 1e3, t.wall * 1e3,
              whole > 0 ? 100 * t.cpu / whole : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: pagedata_bench DB_DIR SITE_DIR [--reps N] [--scale 5000,50000,500000]");
  std::string dbDir = argv[1];
  std::filesystem::path site = std::filesystem::absolute(argv[2]);
  int reps = 30;
  std::vector<std::size_t> scale = {5000, 50000, 500000};
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--reps") {
      reps = std::max(1, std::atoi(argv[i + 1]));
    } else if (opt == "--scale") {
      scale.clear();
      std::string list = argv[i + 1];
      for (std::size_t p = 0; p < list.size();) {
        std::size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        scale.push_back(std::strtoull(list.substr(p, q - p).c_str(), nullptr, 10));
        p = q + 1;
      }
    } else {
      fail("unknown option " + opt);
    }
  }

  auth::initSessionStore("bench-key");
  auto opened = db::open("driver=sqlite;dir=" + dbDir);
  if (!opened) fail("open: " + opened.error().message);
  db::Database& db = **opened;
  if (auto ping = db.ping(); !ping) fail("ping: " + ping.error().message);
  std::filesystem::current_path(site);

  // The pieces of the catalogue page.
  std::size_t catalogueRows = runToEnd(db, pagedata::sql::kCatalogue);
  auto rows = readCatalogue(db);
  auto brands = readBrands(db);
  auto groups = pagedata::groupCatalogue(rows, brands);
  std::size_t families = 0;
  for (const auto& g : groups) families += g.Families.size();
  std::size_t pageBytes = 0;

  // The pieces are timed interleaved, one of each per round, so that a change in the
  // machine's load falls on all of them alike.
  pages::PageData data = loaderData(pagedata::loadMotorcycleCatalogue, db);
  auto renderWith = [&](std::optional<pages::PageData> pageData) {
    http::Request r;
    r.method = "GET";
    r.path = "/" + std::string(kPage) + ".html";
    http::ResponseRecorder w;
    pages::renderPage(r, w, kPage, std::move(pageData));
    if (w.code() != 200) fail("the page answered " + std::to_string(w.code()));
    pageBytes = w.body.size();
  };
  std::vector<Timing> t;
  {
    QuietLog quiet;
    t = measureAll(reps, {
                             [&] { runToEnd(db, pagedata::sql::kCatalogue); },
                             [&] { readCatalogue(db); },
                             // The same statement on a connection of its own, opened for it: what a request
                             // pays when the pool has no idle connection to give (before the pool kept
                             // every connection it opened, most requests under 16 clients did).
                             [&] {
                               auto fresh = db::open("driver=sqlite;dir=" + dbDir);
                               if (!fresh) fail("open: " + fresh.error().message);
                               runToEnd(**fresh, pagedata::sql::kCatalogue);
                             },
                             [&] { readBrands(db); },
                             [&] { pagedata::groupCatalogue(rows, brands); },
                             [&] {
                               pages::PageData values{{"Motorcycles", tmpl::toValue(rows)},
                                                      {"BrandGroups", tmpl::toValue(groups)},
                                                      {"Brands", tmpl::toValue(brands)}};
                             },
                             [&] { pagedata::cataloguePageData(rows, brands); },
                             [&] {
                               if (!pagedata::loadMotorcycleCatalogue(db)) fail("the loader gave no page data");
                             },
                             [&] { must(pages::loadTemplateSet(kPage)); },
                             [&] {
                               auto set = must(pages::loadTemplateSet(kPage));
                               if (auto ok = set.escape(set.name()); !ok) fail("escape: " + ok.error().message);
                             },
                             [&] { must(pages::templateCache().get(kPage)); },
                             [&] { renderWith(data); },
                             [&] { renderWith(pagedata::loadMotorcycleCatalogue(db)); },
                         });
  }
  const Timing &tStatement = t[0], &tRead = t[1], &tCold = t[2], &tBrands = t[3], &tGroup = t[4], &tValue = t[5],
               &tShared = t[6], &tLoader = t[7], &tSet = t[8], &tEscape = t[9], &tKept = t[10], &tRender = t[11],
               &tRequest = t[12];

  // The split is made of the pieces timed on their own: the whole request is too noisy
  // a difference to subtract from.
  double whole = tLoader.cpu + tRender.cpu;
  double execute = tRender.cpu - tKept.cpu;
  double loaderRest = tLoader.cpu - tRead.cpu - tBrands.cpu - tShared.cpu;
  std::printf(
      "catalogue page: %zu catalogue rows, %zu brands listed, %zu brand groups, %zu families, "
      "page %zu bytes, %d repetitions\n",
      catalogueRows, brands.size(), groups.size(), families, pageBytes, reps);
  std::printf("  %-26s %9s %13s %13s %9s\n", "piece", "median", "", "", "of page");
  line("catalogue statement", tStatement, whole);
  line("+ rows read", tRead, whole);
  line("statement, new connection", tCold, whole);
  line("brand-list statement", tBrands, whole);
  line("groupCatalogue", tGroup, whole);
  line("toValue (3 views)", tValue, whole);
  line("cataloguePageData", tShared, whole);
  line("loader (whole)", tLoader, whole);
  line("template set", tSet, whole);
  line("+ escape", tEscape, whole);
  line("kept template set", tKept, whole);
  line("renderPage", tRender, whole);
  line("page request (whole)", tRequest, whole);
  std::printf("split of the page request (CPU, loader + renderPage = %.3f ms):\n", whole * 1e3);
  std::printf("  %-26s %9.3f ms %7.1f %%\n", "database", (tRead.cpu + tBrands.cpu) * 1e3,
              100 * (tRead.cpu + tBrands.cpu) / whole);
  std::printf("  %-26s %9.3f ms %7.1f %%\n", "grouping + values (shared)", tShared.cpu * 1e3,
              100 * tShared.cpu / whole);
  std::printf("  %-26s %9.3f ms %7.1f %%\n", "rest of the loader", loaderRest * 1e3, 100 * loaderRest / whole);
  std::printf("  %-26s %9.3f ms %7.1f %%\n", "kept template set", tKept.cpu * 1e3, 100 * tKept.cpu / whole);
  std::printf("  %-26s %9.3f ms %7.1f %%\n", "execution (rendering)", execute * 1e3, 100 * execute / whole);

  // The branch endpoint.
  Timing tBranchSql =
      measure(reps * 10, [&] { runToEnd(db, pagedata::sql::kBranchesOfProvince, {std::string("40")}); });
  std::size_t branchBytes = 0;
  Timing tBranchApi;
  {
    QuietLog quiet;
    tBranchApi = measure(reps * 10, [&] {
      http::Request r;
      r.method = "GET";
      if (!http::setTarget(r, "/api/branches?pr_code=40")) fail("setTarget");
      http::ResponseRecorder w;
      pagedata::handleBranchesApi(r, w, db);
      if (w.code() != 200) fail("the branch endpoint answered " + std::to_string(w.code()));
      branchBytes = w.body.size();
    });
  }
  std::printf("branch endpoint, pr_code=40: %zu rows, %zu bytes of JSON\n",
              runToEnd(db, pagedata::sql::kBranchesOfProvince, {std::string("40")}), branchBytes);
  line("branch statement", tBranchSql, tBranchApi.cpu);
  line("handleBranchesApi", tBranchApi, tBranchApi.cpu);

  // Grouping against the number of rows, beside a plain copy of the same rows: the
  // grouping copies each row into its family, so a copy is its floor, and it shows what
  // the memory of a large list costs by itself at each size.
  std::printf("groupCatalogue against the number of rows (median CPU):\n");
  std::printf("  %10s %9s %12s %10s %14s %10s\n", "rows", "families", "group ms", "ns/row", "row copy ns/row",
              "group/copy");
  for (bool growing : {false, true}) {
    for (std::size_t n : scale) {
      std::size_t fams = growing ? std::max<std::size_t>(14, n / 30) : 168;
      std::vector<std::string> names;
      auto made = madeUpRows(n, fams, names);
      int r = static_cast<int>(std::clamp<std::size_t>(2'500'000 / std::max<std::size_t>(n, 1), 5, 50));
      std::size_t keys = 0;
      Timing t = measure(r, [&] {
        auto g = pagedata::groupCatalogue(made, names);
        keys = 0;
        for (const auto& b : g) keys += b.Families.size();
      });
      Timing c = measure(r, [&] {
        std::vector<pagedata::MotorcycleFuel> copy = made;
        if (copy.size() != n) fail("copy");
      });
      double perRow = t.cpu * 1e9 / static_cast<double>(n);
      double copyPerRow = c.cpu * 1e9 / static_cast<double>(n);
      std::printf("  %10zu %9zu %12.3f %10.1f %14.1f %10.2f\n", n, keys, t.cpu * 1e3, perRow, copyPerRow,
                  perRow / copyPerRow);
    }
  }
  return 0;
}
