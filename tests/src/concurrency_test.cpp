// Threads meeting in the shared records: the sign-in record and the log.
#include "shell/log.h"
#include "src/sign_in.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace vantorine {
namespace {

std::string code_for(const std::string& state) {
  return "code:" + state;
}

TEST(SignInConcurrency, StartsArrivalsAndTakesStayConsistent) {
  constexpr int starters = 2;
  constexpr int starts_each = 300;
  constexpr int arrivers = 3;
  constexpr int takers = 3;

  SignIn sign_in;
  std::atomic<bool> starting{true};
  std::atomic<int> accepted{0};
  std::atomic<int> taken{0};
  std::atomic<int> inconsistent{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < starters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < starts_each; ++i) {
        sign_in.start("state-" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (int t = 0; t < arrivers; ++t) {
    threads.emplace_back([&] {
      while (starting) {
        if (const auto state = sign_in.state()) {
          if (sign_in.arrived(code_for(*state), *state)) {
            ++accepted;
          }
        }
        // A code for no sign-in this record started is never accepted.
        if (sign_in.arrived("forged", "state-forged")) {
          ++inconsistent;
        }
      }
    });
  }
  for (int t = 0; t < takers; ++t) {
    threads.emplace_back([&] {
      while (starting) {
        if (const auto result = sign_in.take()) {
          ++taken;
          // A result is never torn: its code is the one sent with its state.
          if (result->code != code_for(result->state) || !result->state.starts_with("state-")) {
            ++inconsistent;
          }
        }
      }
    });
  }
  for (int t = 0; t < starters; ++t) {
    threads[static_cast<std::size_t>(t)].join();
  }
  starting = false;
  for (std::size_t t = starters; t < threads.size(); ++t) {
    threads[t].join();
  }

  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_LE(taken.load(), accepted.load());

  // Quiet again, the record behaves as the single-threaded rules say.
  sign_in.start("state-final");
  EXPECT_EQ(sign_in.take(), std::nullopt);
  EXPECT_EQ(sign_in.state(), "state-final");
  EXPECT_TRUE(sign_in.arrived("c", "state-final"));
  EXPECT_EQ(sign_in.take(), (SignInCode{"c", "state-final"}));
}

TEST(LogConcurrency, LinesFromManyThreadsNeverMix) {
  constexpr int writers = 8;
  constexpr int lines_each = 1000;
  // Long lines make a torn or interleaved write easy to see.
  const std::string padding(300, 'x');

  std::string directory =
      (std::filesystem::temp_directory_path() / "log-concurrency-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const auto path = std::filesystem::path(directory) / "logs" / "app.log";

  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < lines_each; ++i) {
        shell::append(path, "app",
                      "writer " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  const std::regex pattern("[0-9]+ \\[app\\] writer ([0-9]+) line ([0-9]+) x{300}");
  std::vector<int> next_line(writers, 0);
  int lines = 0;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    ++lines;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << "mixed line: " << line;
    const int writer = std::stoi(match[1]);
    const int number = std::stoi(match[2]);
    ASSERT_LT(writer, writers);
    // Each writer's lines keep their order.
    EXPECT_EQ(number, next_line[static_cast<std::size_t>(writer)]) << "writer " << writer;
    next_line[static_cast<std::size_t>(writer)] = number + 1;
  }
  EXPECT_EQ(lines, writers * lines_each);
  std::filesystem::remove_all(directory);
}

} // namespace
} // namespace vantorine
