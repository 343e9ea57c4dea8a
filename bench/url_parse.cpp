// Parses every input of the web-platform-tests URL data against its base,
// over and over; reports the average time per URL.
#include "platform/url/url.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace url = platform::url;

struct Case {
  std::string input;
  std::optional<url::Url> base;
};

std::vector<Case> load_cases() {
  std::ifstream file(URL_CONFORMANCE_DIR "/urltestdata.json");
  std::vector<Case> cases;
  for (const auto& entry : nlohmann::json::parse(file)) {
    if (!entry.is_object()) {
      continue;
    }
    Case c{entry["input"].get<std::string>(), std::nullopt};
    if (!entry["base"].is_null()) {
      auto base = url::parse(entry["base"].get<std::string>());
      if (!base) {
        continue;
      }
      c.base = std::move(*base);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

void BM_ParseUrlTestData(benchmark::State& state) {
  const std::vector<Case> cases = load_cases();
  for (auto _ : state) {
    for (const Case& c : cases) {
      auto parsed = url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(parsed);
    }
  }
  const auto urls = static_cast<double>(cases.size());
  state.counters["urls"] = urls;
  state.counters["time_per_url"] = benchmark::Counter(
      urls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseUrlTestData)->Unit(benchmark::kMicrosecond);

void BM_ParseSiteUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = url::parse("https://app.example.com/dashboard?tab=machines#top");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseSiteUrl);

} // namespace

BENCHMARK_MAIN();
