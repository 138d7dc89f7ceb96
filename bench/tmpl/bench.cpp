// Catalogue page benchmark: the ten template files of a back-office page parsed into a
// fresh set, escaped and rendered with 1,000 motorcycle rows grouped by brand and
// family, as every page request does; beside Jinja2 rendering an equivalent template
// from its cache with the same data. Run by hand through bench/tmpl/run.sh.
#include <fmt/format.h>
#include <boost/describe/class.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tmpl/template.hpp"

namespace bench {

struct UserInfo {
  std::string UserID, UserName, FullName;
};
// Reflection sees only the members listed in this macro, so a field added to the struct must be
// added here too, and the macro has to stay in the struct's own namespace.
BOOST_DESCRIBE_STRUCT(UserInfo, (), (UserID, UserName, FullName))

struct MotorcycleFuel {
  std::string ProductTechName;
  std::string ProductName;
  double Price;
  std::int64_t Stock;
};
BOOST_DESCRIBE_STRUCT(MotorcycleFuel, (), (ProductTechName, ProductName, Price, Stock))

struct FamilyGroup {
  std::string FamilyName;
  std::vector<MotorcycleFuel> Products;
};
BOOST_DESCRIBE_STRUCT(FamilyGroup, (), (FamilyName, Products))

struct BrandGroup {
  std::string BrandNo;
  std::string BrandName;
  std::vector<FamilyGroup> Families;
};
BOOST_DESCRIBE_STRUCT(BrandGroup, (), (BrandNo, BrandName, Families))

}  // namespace bench

using namespace zarvo;
using namespace bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 5 brands x 8 families x 25 models = 1,000 rows, with Thai names and characters
// that need escaping.
std::vector<BrandGroup> catalogue() {
  // The bound of the loop over b has to match the length of this array.
  const char* brands[] = {"Honda", "Yamaha & Co", "Suzuki", "Kawasaki <Thai>", "GPX"};
  std::vector<BrandGroup> out;
  for (int b = 0; b < 5; ++b) {
    BrandGroup g{fmt::format("{:02}", b + 1), brands[b], {}};
    for (int f = 0; f < 8; ++f) {
      FamilyGroup fam{fmt::format("ตระกูล {}-{}", b + 1, f + 1), {}};
      for (int p = 0; p < 25; ++p) {
        // Running number over the whole catalogue, unique per row: b=0, f=0, p=0 gives 0, and b=4,
        // f=7, p=24 gives 39 * 25 + 24 = 999, so the four-digit code runs from M0000 to M0999.
        int n = (b * 8 + f) * 25 + p;
        // Values follow from n and p alone, so every run renders the same data: row 999 costs
        // 39900 + 999 * 137.25 = 177012.75 and has stock 999 % 7 = 5.
        fam.Products.push_back(MotorcycleFuel{fmt::format("M{:04}", n),
                                              fmt::format("รุ่น {} \"{}\" {}cc", brands[b], n, 110 + p * 5),
                                              39900.0 + n * 137.25, n % 7});
      }
      g.Families.push_back(std::move(fam));
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Quotes s as a JSON string, putting a backslash before each quote and backslash. Other bytes pass
// through unchanged, so Thai text stays UTF-8 and s must hold no control characters.
std::string json(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

void writeJson(const fs::path& file, const std::vector<BrandGroup>& brands) {
  // These scalar fields repeat by hand what main puts into its model; change both together, or the
  // two engines render different data.
  std::string o =
      "{\"CurrentDate\":\"7 มีนาคม 2568\",\"CurrentYear\":2025,\"CurrentPage\":\"main_catalogue\","
      "\"User\":{\"UserID\":\"1001\",\"UserName\":\"somchai\",\"FullName\":\"สมชาย ใจดี\"},\"BrandGroups\":[";
  for (std::size_t b = 0; b < brands.size(); ++b) {
    // The comma goes before every element but the first, which leaves no trailing comma; the inner
    // loops do the same.
    if (b) o += ',';
    o += fmt::format("{{\"BrandNo\":{},\"BrandName\":{},\"Families\":[", json(brands[b].BrandNo),
                     json(brands[b].BrandName));
    for (std::size_t f = 0; f < brands[b].Families.size(); ++f) {
      const auto& fam = brands[b].Families[f];
      if (f) o += ',';
      o += fmt::format("{{\"FamilyName\":{},\"Products\":[", json(fam.FamilyName));
      for (std::size_t p = 0; p < fam.Products.size(); ++p) {
        const auto& m = fam.Products[p];
        if (p) o += ',';
        o += fmt::format("{{\"ProductTechName\":{},\"ProductName\":{},\"Price\":{},\"Stock\":{}}}",
                         json(m.ProductTechName), json(m.ProductName), m.Price, m.Stock);
      }
      o += "]}";
    }
    o += "]}";
  }
  o += "]}";
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // Python script is started.
  std::ofstream(file, std::ios::binary) << o;
}

// Paths are relative to the site folder. The base name of the first entry is the name main gives
// to the set and to escape.
const char* const kFiles[] = {
    "backend_setting/main_catalogue.html",
    "templates/navbar.html",
    "templates/footer.html",
    "templates/head_links.html",
    "backend_setting/templates/backend_head.html",
    "backend_setting/templates/backend_header.html",
    "backend_setting/templates/backend_menu.html",
    "backend_setting/templates/backend_footer.html",
    "backend_setting/templates/backend_js.html",
    "backend_setting/templates/datatable_code.html",
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values,
// v[100] of 200, and v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? argv[1] : ".";
  // A count that is not a number reads as 0 and is raised to 1, so the medians have at least one
  // sample.
  int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  fs::path site = root / "tests/unit/pages/fixtures/site";

  auto brands = catalogue();
  std::map<std::string, tmpl::Value> model{
      {"CurrentDate", tmpl::Value("7 มีนาคม 2568")}, {"User", tmpl::toValue(UserInfo{"1001", "somchai", "สมชาย ใจดี"})},
      {"CurrentYear", tmpl::Value(2025)},           {"CurrentPage", tmpl::Value("main_catalogue")},
      {"BrandGroups", tmpl::toValue(brands)},
  };
  // Converted once, ahead of the loop, so the render time does not include turning the rows into
  // template values.
  tmpl::Value data = tmpl::toValue(model);

  std::vector<double> parse, escape, render, total;
  std::string out;
  // Five extra runs come first and are not recorded: with 200 iterations i goes to 204 and 200
  // samples are kept.
  for (int i = 0; i < iterations + 5; ++i) {
    out.clear();
    auto t0 = Clock::now();
    tmpl::TemplateSet set("main_catalogue.html");
    set.addFunction("add", [](std::int64_t a, std::int64_t b) {
      // Adding as unsigned makes an overflow wrap around, where signed addition would be undefined
      // behaviour.
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
    });
    set.addFunction("formatNumber", [](double x) { return fmt::format("{:.2f}", x); });
    for (const char* f : kFiles)
      if (auto r = set.parseFile(site / f); !r) {
        fmt::print(stderr, "{}\n", r.error().message);
        return 1;
      }
    auto t1 = Clock::now();
    if (auto r = set.escape("main_catalogue.html"); !r) {
      fmt::print(stderr, "{}\n", r.error().message);
      return 1;
    }
    auto t2 = Clock::now();
    auto r = set.execute(
        [&](std::string_view s) {
          out.append(s);
          return true;
        },
        data);
    auto t3 = Clock::now();
    // Checked after t3 is taken, so handling the result is not part of the render time.
    if (!r) {
      fmt::print(stderr, "{}\n", r.error().message);
      return 1;
    }
    if (i < 5) continue;  // warm-up
    parse.push_back(ms(t1 - t0));
    escape.push_back(ms(t2 - t1));
    render.push_back(ms(t3 - t2));
    total.push_back(ms(t3 - t0));
  }
  // The total is the median of whole runs, not the sum of the other three medians, so the printed
  // percentages need not add up to 100.
  double p = median(parse), e = median(escape), r = median(render), t = median(total);
  fmt::print(
      "zarvo tmpl, {} runs, medians: parse 10 files {:.3f} ms ({:.0f}%), escaping analysis {:.3f} ms ({:.0f}%), "
      "render {:.3f} ms ({:.0f}%), total {:.3f} ms; output {} bytes\n",
      iterations, p, 100 * p / t, e, 100 * e / t, r, 100 * r / t, t, out.size());

  fs::path dataFile = fs::temp_directory_path() / "zarvo-tmpl-bench.json";
  writeJson(dataFile, brands);
  std::string cmd = fmt::format("/usr/bin/python3 '{}' '{}' '{}' {}", (root / "bench/tmpl/jinja_bench.py").string(),
                                (root / "bench/tmpl/jinja").string(), dataFile.string(), iterations);
  // Success here only means that a shell was started; a missing interpreter or a failing script
  // shows up below as no timing line.
  FILE* py = ::popen(cmd.c_str(), "r");
  if (!py) {
    fmt::print(stderr, "cannot run {}\n", cmd);
    return 1;
  }
  char line[512];
  // Stays negative until a line with the expected prefix is read; sscanf leaves it untouched on
  // other lines, which are just echoed.
  double jinja = -1;
  while (std::fgets(line, sizeof line, py)) {
    fmt::print("{}", line);
    std::sscanf(line, "jinja2 render median %lf", &jinja);
  }
  ::pclose(py);
  // Removed only after pclose has waited for the script, which reads this file.
  fs::remove(dataFile);
  if (jinja <= 0) {
    fmt::print(stderr, "no Jinja2 timing\n");
    return 1;
  }
  // With Jinja2 at 10 ms and a total of 2 ms this prints 5.0x. The target is only printed: a lower
  // ratio still exits with 0.
  fmt::print("ratio: Jinja2 render alone / our parse+escape+render = {:.1f}x (target: at least 5x)\n", jinja / t);
  return 0;
}
