// Where the time of one page request goes, without the network: building the template
// set (reading and parsing the ten files), the page model, and the whole renderPage into
// an in-memory response. A page costs about one set build plus one execution; anything
// beyond that is overhead to remove.
//
// Built and run by bench/pages/micro.sh against an optimised build.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "auth/session.hpp"
#include "http/recorder.hpp"
#include "pages/render.hpp"

using namespace zarvo;

namespace {

const char* page() {
  const char* p = std::getenv("BENCH_PAGE");
  return p ? p : "index";
}

void BM_TemplateSet(benchmark::State& state) {
  for (auto _ : state) {
    auto set = pages::loadTemplateSet(page());
    if (!set) state.SkipWithError(set.error().message.c_str());
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_TemplateSet);

void BM_TemplateSetAndEscape(benchmark::State& state) {
  for (auto _ : state) {
    auto set = pages::loadTemplateSet(page());
    if (!set) state.SkipWithError(set.error().message.c_str());
    auto ok = set->escape(set->name());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_TemplateSetAndEscape);

void BM_PageModel(benchmark::State& state) {
  std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  for (auto _ : state) {
    http::Request r;
    r.path = "/";
    auto model = pages::pageModel(r, page(), std::nullopt, now);
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_PageModel);

void BM_RenderPage(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.path = "/";
    http::ResponseRecorder w;
    pages::renderPage(r, w, page(), std::nullopt);
    if (w.code() != 200) state.SkipWithError("page did not render");
    bytes = w.body.size();
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderPage);

}  // namespace

int main(int argc, char** argv) {
  auth::initSessionStore("bench-key");
  if (const char* site = std::getenv("BENCH_SITE")) std::filesystem::current_path(site);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
}
