#include "platform/opener/opener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>

namespace platform::opener {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Done = std::expected<void, std::string>;

// xdg-open with no desktop to ask: empty data and config folders, no display,
// and $BROWSER set to a script that records its argument.
class OpenerTest : public testing::Test {
protected:
  OpenerTest() {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    root_ = fs::temp_directory_path() / ("opener-test-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    write_script("browser", "printf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    write_script("failing-browser", "exit 1\n");
    set("BROWSER", (root_ / "browser").string());
    set("XDG_DATA_HOME", (root_ / "data").string());
    set("XDG_DATA_DIRS", (root_ / "data").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("XDG_CONFIG_DIRS", (root_ / "config").string());
    for (const auto* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
      set(name, std::nullopt);
    }
  }

  ~OpenerTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }

  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  void write_script(const std::string& name, const std::string& body) {
    std::ofstream(root_ / name) << "#!/bin/sh\n" << body;
    fs::permissions(root_ / name, fs::perms::owner_all);
  }

  // Opens `url` and waits for xdg-open to end.
  std::expected<void, std::string> open_and_wait(std::string_view url) {
    auto ended = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = ended->get_future();
    auto started = open(url, [ended](std::expected<void, std::string> outcome) {
      ended->set_value(std::move(outcome));
    });
    if (!started) {
      return started;
    }
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  [[nodiscard]] std::optional<std::string> opened() const {
    std::ifstream file(root_ / "opened");
    if (!file) {
      return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

struct OpenCase {
  std::string name;
  std::string url;
};

void PrintTo(const OpenCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenerOpens : public OpenerTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenerOpens, HandsTheAddressToTheBrowserUnchanged) {
  EXPECT_EQ(open_and_wait(GetParam().url), Done());
  EXPECT_EQ(opened(), GetParam().url);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenerOpens,
    testing::Values(OpenCase{"Plain", "https://example.com/"},
                    OpenCase{"QueryAndFragment", "https://example.com/a?b=1&c=2#d"},
                    // No shell ever reads the address.
                    OpenCase{"ShellText",
                             "https://example.com/$(touch pwned);touch${IFS}pwned'\"`"},
                    OpenCase{"Spaces", "https://example.com/a b"}),
    [](const auto& param_info) { return param_info.param.name; });

struct RefusalCase {
  std::string name;
  std::string url;
  std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenerRefuses : public OpenerTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenerRefuses, WhatCanNotBeAnAddress) {
  EXPECT_EQ(open(GetParam().url), Done(std::unexpected(GetParam().error)));
  EXPECT_EQ(opened(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Addresses, OpenerRefuses,
                         testing::Values(RefusalCase{"Empty", "", "there is no address to open"},
                                         RefusalCase{
                                             "Option", "--manual",
                                             "not opening --manual: it would read as an option"}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(OpenerTest, ReportsTheFailureStatusOfXdgOpen) {
  set("BROWSER", (root_ / "failing-browser").string());
  auto outcome = open_and_wait("https://example.com/");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("xdg-open failed with exit status ")) << outcome.error();
}

TEST_F(OpenerTest, ReportsThatXdgOpenCanNotStart) {
  set("PATH", root_.string());
  EXPECT_EQ(open("https://example.com/"),
            Done(std::unexpected("couldn't start xdg-open: No such file or directory")));
}

} // namespace
} // namespace platform::opener
