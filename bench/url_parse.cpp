// URL parsing speed, one benchmark per class of input, reported as the
// average time per URL ("time_per_url").
//
//   build/bench/url_parse
//
// The same cases side by side with the ada URL library (its url_aggregator),
// both built at -O2 in one program and run interleaved on the same inputs.
// Configure with the path of an unpacked ada source tree (2.7.8 here: the
// orig-ada component of Debian bookworm's nodejs 18.20.4+dfsg source package,
// from `apt-get source nodejs`), then:
//
//   cmake -S . -B build -DVANTORINE_ADA_DIR=/path/to/ada-2.7.8
//   cmake --build build --target url_parse_vs_ada -j2
//   build/bench/url_parse_vs_ada --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// (one command line), and compare the medians of "<class>/ours" and "<class>/ada".
//
// Classes: "simple" is the one address below; "ascii_web", "idna",
// "ip", "file" and "opaque" are absolute addresses; "relative" resolves
// references against a base parsed beforehand; "wpt" is every (input, base)
// pair of the web-platform-tests URL data, with the base parsed again for
// each pair, failures included.
#include "platform/url/url.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#ifdef URL_PARSE_WITH_ADA
#include <ada.h>
#endif

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Case {
  std::string input;
  std::optional<std::string> base;
};

struct InputClass {
  const char* name;
  std::vector<Case> cases;
  bool base_parsed_each_time = false;
};

std::vector<Case> absolute(std::initializer_list<const char*> inputs) {
  std::vector<Case> cases;
  for (const char* input : inputs) {
    cases.push_back({input, std::nullopt});
  }
  return cases;
}

std::vector<Case> load_urltestdata() {
  std::ifstream file(URL_CONFORMANCE_DIR "/urltestdata.json");
  std::vector<Case> cases;
  for (const auto& entry : nlohmann::json::parse(file)) {
    if (!entry.is_object()) {
      continue; // comments
    }
    Case c{entry["input"].get<std::string>(), std::nullopt};
    if (!entry["base"].is_null()) {
      c.base = entry["base"].get<std::string>();
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<InputClass> input_classes() {
  std::vector<InputClass> classes;
  classes.push_back({"simple", absolute({"https://app.example.com/dashboard?x=1#y"})});
  classes.push_back({"ascii_web", absolute({
                                      "https://app.example.com/dashboard?x=1#y",
                                      "http://www.example.org/",
                                      "https://Docs.Example.COM/guide/install.html#linux",
                                      "https://user:secret@api.example.net:8443/v2/items?page=3",
                                      "http://example.com/a/./b/../c/%7Euser/index.php?q=a+b",
                                      "wss://push.example.io/socket",
                                      "https://static.assets.example-cdn.com/img/logo@2x.png",
                                      "HTTPS://EXAMPLE.COM:443/Path With Space?é=ü#frag ment",
                                  })});
  classes.push_back({"idna", absolute({
                                 "https://bücher.example/katalog",
                                 "http://例え.テスト/",
                                 "https://xn--nxasmq6b.example/",
                                 "https://ÉCOLE.fr/",
                                 "https://faß.de/",
                                 "https://%E2%98%83.net/",
                             })});
  classes.push_back({"ip", absolute({
                               "http://192.168.0.1/",
                               "http://127.0.0.1:8080/status",
                               "http://0x7f.1/",
                               "http://[::1]/",
                               "http://[2001:db8::ff00:42:8329]:8080/x",
                               "https://[::ffff:192.0.2.128]/",
                           })});
  classes.push_back({"file", absolute({
                                 "file:///home/user/Documents/report.pdf",
                                 "file:///C:/Windows/System32/drivers/etc/hosts",
                                 "file://localhost/etc/hosts",
                                 "file:///tmp/a/../b/./c.txt",
                                 "file://server/share/file.txt",
                             })});
  classes.push_back({"opaque", absolute({
                                   "mailto:someone@example.com?subject=Hello",
                                   "data:text/plain;charset=utf-8,Hello%20World",
                                   "javascript:void(0)",
                                   "about:blank",
                                   "urn:isbn:0451450523",
                               })});
  const std::string page = "https://app.example.com/projects/42/overview?tab=files#top";
  std::vector<Case> relative;
  for (const char* input : {"../img/logo.png", "/settings", "?tab=members", "#section-2",
                            "//cdn.example.net/lib.js", "notes/2024/plan.md", "./", ".."}) {
    relative.push_back({input, page});
  }
  classes.push_back({"relative", std::move(relative)});
  classes.push_back({"wpt", load_urltestdata(), true});
  return classes;
}

struct Ours {
  using Url = platform::url::Url;
  static constexpr const char* name = "ours";
  static std::optional<Url> parse_base(const std::string& text) {
    auto parsed = platform::url::parse(text);
    return parsed ? std::optional<Url>(std::move(*parsed)) : std::nullopt;
  }
  static void parse(std::string_view input, const Url* base) {
    auto parsed = platform::url::parse(input, base);
    benchmark::DoNotOptimize(parsed);
  }
  static void parse_with_base(std::string_view input, const std::string& base_text) {
    auto base = platform::url::parse(base_text);
    if (base) {
      parse(input, &*base);
    }
    benchmark::DoNotOptimize(base);
  }
};

#ifdef URL_PARSE_WITH_ADA
struct Ada {
  using Url = ada::url_aggregator;
  static constexpr const char* name = "ada";
  static std::optional<Url> parse_base(const std::string& text) {
    auto parsed = ada::parse<Url>(text);
    return parsed ? std::optional<Url>(std::move(*parsed)) : std::nullopt;
  }
  static void parse(std::string_view input, const Url* base) {
    auto parsed = ada::parse<Url>(input, base);
    benchmark::DoNotOptimize(parsed);
  }
  static void parse_with_base(std::string_view input, const std::string& base_text) {
    auto base = ada::parse<Url>(base_text);
    if (base) {
      parse(input, &*base);
    }
    benchmark::DoNotOptimize(base);
  }
};
#endif

template <class Parser> void run_class(benchmark::State& state, const InputClass& input_class) {
  // Bases a class does not parse each time are parsed once here.
  std::vector<std::optional<typename Parser::Url>> bases;
  for (const Case& c : input_class.cases) {
    bases.push_back(c.base && !input_class.base_parsed_each_time ? Parser::parse_base(*c.base)
                                                                 : std::nullopt);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < input_class.cases.size(); ++i) {
      const Case& c = input_class.cases[i];
      if (!c.base) {
        Parser::parse(c.input, nullptr);
      } else if (input_class.base_parsed_each_time) {
        Parser::parse_with_base(c.input, *c.base);
      } else if (bases[i]) {
        Parser::parse(c.input, &*bases[i]);
      }
    }
  }
  const auto urls = static_cast<double>(input_class.cases.size());
  state.counters["urls"] = urls;
  state.counters["time_per_url"] = benchmark::Counter(
      urls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Parser> void register_class(const InputClass& input_class) {
  const std::string name = std::string(input_class.name) + "/" + Parser::name;
  benchmark::RegisterBenchmark(name.c_str(), [&input_class](benchmark::State& state) {
    run_class<Parser>(state, input_class);
  })->Unit(benchmark::kNanosecond);
}

} // namespace

int main(int argc, char** argv) {
  static const std::vector<InputClass> classes = input_classes();
  for (const InputClass& input_class : classes) {
    register_class<Ours>(input_class);
#ifdef URL_PARSE_WITH_ADA
    register_class<Ada>(input_class);
#endif
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
