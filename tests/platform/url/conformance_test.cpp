// Runs the web-platform-tests URL data, each case as a test of its own, and
// closes with "N passed, M failed".
//
// urltestdata.json: every entry parses (or fails) as given, with every
// component it lists compared. "relativeTo" only tells document-relative
// runners which bases would make a failing input parse, so it is not read.
// toascii.json: "https://{input}/x" has the host given (or fails).
// percent-encoding.json: the UTF-8 results, in a query and a fragment.
#include "platform/url/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <string>

namespace {

using nlohmann::json;
namespace url = platform::url;

json load(const std::string& name) {
  std::ifstream file(std::string(URL_CONFORMANCE_DIR) + "/" + name);
  if (!file) {
    throw std::runtime_error("cannot open " + name);
  }
  return json::parse(file);
}

std::string describe(const json& entry) {
  std::string text = "input " + entry["input"].dump();
  if (entry.contains("base")) {
    text += ", base " + entry["base"].dump();
  }
  return text;
}

class UrlTestData : public testing::Test {
public:
  explicit UrlTestData(json entry) : entry_(std::move(entry)) {}

  void TestBody() override {
    SCOPED_TRACE(describe(entry_));
    const std::string input = entry_["input"].get<std::string>();
    std::expected<url::Url, std::string> base;
    if (!entry_["base"].is_null()) {
      base = url::parse(entry_["base"].get<std::string>());
    }
    std::expected<url::Url, std::string> parsed =
        !base ? std::expected<url::Url, std::string>(std::unexpected(base.error()))
              : url::parse(input, entry_["base"].is_null() ? nullptr : &*base);

    if (entry_.value("failure", false)) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      return;
    }
    ASSERT_TRUE(parsed.has_value()) << "failed: " << parsed.error();
    const url::Url& u = *parsed;
    const auto expect = [this](const char* key, const std::string& actual) {
      if (entry_.contains(key)) {
        EXPECT_EQ(actual, entry_[key].get<std::string>()) << key;
      }
    };
    expect("href", u.href());
    expect("origin", u.origin().serialize());
    expect("protocol", u.protocol());
    expect("username", u.username);
    expect("password", u.password);
    expect("host", u.host_text());
    expect("hostname", u.hostname());
    expect("port", u.port_text());
    expect("pathname", u.pathname());
    expect("search", u.search());
    expect("hash", u.hash());
    expect("searchParams", url::serialize_form(url::parse_form(u.query.value_or(""))));
    // Parsing the serialization again gives the same URL.
    const auto again = url::parse(u.href());
    ASSERT_TRUE(again.has_value()) << "reparse failed: " << again.error();
    EXPECT_EQ(again->href(), u.href());
  }

private:
  json entry_;
};

class ToAsciiData : public testing::Test {
public:
  explicit ToAsciiData(json entry) : entry_(std::move(entry)) {}

  void TestBody() override {
    SCOPED_TRACE(describe(entry_));
    const auto parsed = url::parse("https://" + entry_["input"].get<std::string>() + "/x");
    if (entry_["output"].is_null()) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      return;
    }
    ASSERT_TRUE(parsed.has_value()) << "failed: " << parsed.error();
    const auto output = entry_["output"].get<std::string>();
    EXPECT_EQ(parsed->host_text(), output);
    EXPECT_EQ(parsed->hostname(), output);
    EXPECT_EQ(parsed->pathname(), "/x");
    EXPECT_EQ(parsed->href(), "https://" + output + "/x");
  }

private:
  json entry_;
};

class PercentEncodingData : public testing::Test {
public:
  explicit PercentEncodingData(json entry) : entry_(std::move(entry)) {}

  void TestBody() override {
    SCOPED_TRACE(describe(entry_));
    const auto input = entry_["input"].get<std::string>();
    const auto output = entry_["output"]["utf-8"].get<std::string>();
    const auto parsed = url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(parsed.has_value()) << "failed: " << parsed.error();
    EXPECT_EQ(parsed->search(), "?" + output);
    EXPECT_EQ(parsed->hash(), "#" + output);
  }

private:
  json entry_;
};

template <class Test> void register_cases(const char* suite, const std::string& file) {
  int index = 0;
  for (const json& entry : load(file)) {
    if (!entry.is_object()) {
      continue; // comments
    }
    const std::string name = std::to_string(index++);
    testing::RegisterTest(suite, name.c_str(), nullptr, describe(entry).c_str(), __FILE__, __LINE__,
                          [entry]() -> testing::Test* { return new Test(entry); });
  }
}

// Prints the closing count that the test runner's log is read for.
class Counts : public testing::EmptyTestEventListener {
  void OnTestProgramEnd(const testing::UnitTest& unit) override {
    std::cout << unit.successful_test_count() << " passed, " << unit.failed_test_count()
              << " failed\n";
  }
};

} // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  register_cases<UrlTestData>("urltestdata", "urltestdata.json");
  register_cases<ToAsciiData>("toascii", "toascii.json");
  register_cases<PercentEncodingData>("percent_encoding", "percent-encoding.json");
  testing::UnitTest::GetInstance()->listeners().Append(new Counts);
  return RUN_ALL_TESTS();
}
