// The tasks' HTTP client against a server of the test's own on 127.0.0.1
// that answers each connection with the bytes it is given, or not at all.
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Answers every connection on 127.0.0.1 with `answer`; an empty answer
// keeps the connection open and says nothing until the server ends.
class RawServer {
public:
  // The address is zeroed, so its port is 0 and the kernel picks a free one on loopback;
  // getsockname reads that port back into port_. The serving thread starts only after port_ is
  // set, so origin() is ready as soon as the constructor returns.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set before the shutdown so that when accept4 in serve() fails and returns, the
  // loop ends instead of calling accept4 again. The listener is closed only after join, once the
  // serving thread no longer uses it.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  // Copying is deleted because the serving thread holds `this`.
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, since the serving thread may be appending at the same
  // moment.
  [[nodiscard]] std::vector<std::string> request_lines() const {
    const std::scoped_lock lock(mutex_);
    return request_lines_;
  }

private:
  // Takes one connection at a time. It reads until the blank line that ends the headers, then
  // records the request line. With an answer it sends it and closes. With an empty answer it parks
  // the connection in `held`, so the client hears nothing until the server ends. A request body is
  // never read.
  void serve() {
    std::vector<int> held;
    while (!stopping_) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        break;
      }
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto count = ::recv(connection, buffer, sizeof buffer, 0);
        // A peer that closes or errors before the blank line ends the reading. Whatever arrived is
        // still recorded below.
        if (count <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(count));
      }
      {
        const std::scoped_lock lock(mutex_);
        // With no CRLF, find gives npos and substr keeps the whole text, so a partial request
        // still leaves one entry.
        request_lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      if (answer_.empty()) {
        held.push_back(connection);
        continue;
      }
      std::size_t sent = 0;
      // send may write only part of the answer, so it loops on the rest. MSG_NOSIGNAL makes a
      // closed peer return an error, which ends the loop, instead of raising SIGPIPE.
      while (sent < answer_.size()) {
        const auto count =
            ::send(connection, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
          break;
        }
        sent += static_cast<std::size_t>(count);
      }
      ::close(connection);
    }
    // Parked connections are closed only here, after the destructor's shutdown has ended the
    // accept loop.
    for (const int connection : held) {
      ::close(connection);
    }
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor's thread writes it while the serving thread reads it.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

// Builds a whole HTTP/1.1 answer with a matching Content-Length. Each extra header must end in
// CRLF. For example, answer("HTTP/1.1 503 Busy", "down") gives "HTTP/1.1 503
// Busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndown".
std::string answer(std::string_view status_line, std::string_view body,
                   std::string_view extra_headers = "") {
  return std::string(status_line) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// Runs one request to the end on an io_context of its own.
std::expected<Response, std::string> fetch(Request request) {
  // The coroutine stores the result in `outcome`, and run() returns once no work is left. If the
  // task ends without storing anything, the fallback error is returned instead.
  asio::io_context context;
  std::optional<std::expected<Response, std::string>> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto exchange = get(std::move(request));
        outcome = co_await std::move(exchange);
      },
      asio::detached);
  context.run();
  return outcome.value_or(std::unexpected(std::string("the task never ended")));
}

// Folds an outcome into the single string form that ExchangeCase::expected uses.
std::string shown(const std::expected<Response, std::string>& outcome) {
  if (!outcome) {
    return "fails: " + outcome.error();
  }
  return std::to_string(outcome->status) + " " + outcome->body;
}

struct ExchangeCase {
  const char* name;
  std::string answer; // what the server sends back
  std::string path;   // asked for
  std::size_t body_limit;
  std::string expected; // "{status} {body}" or "fails: {error}"
};

class Exchanges : public testing::TestWithParam<ExchangeCase> {};

// Every case gets a fresh server, so request_lines must hold exactly this case's one request line.
// In RedirectIsNotFollowed, for instance, the Location header must not lead to a "GET /elsewhere".
TEST_P(Exchanges, GiveTheAnswerAsItCame) {
  const auto& param = GetParam();
  RawServer server(param.answer);
  // The Request is built as {address, time limit, body limit}.
  const auto outcome = fetch({server.origin() + param.path, 2000ms, param.body_limit});
  EXPECT_EQ(shown(outcome), param.expected);
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET " + param.path + " HTTP/1.1"})
      << "one request, never a second for a redirect";
}

// The two limit cases sit on either side of 16. A 16-byte body passes with a limit of 16, and a
// 17-byte body fails with an error that names the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exchanges,
    testing::Values(ExchangeCase{"Ok", answer("HTTP/1.1 200 OK", R"({"pid":7})"), "/api/health",
                                 8192, R"(200 {"pid":7})"},
                    ExchangeCase{"ErrorStatusIsAnAnswer", answer("HTTP/1.1 503 Busy", "down"), "/x",
                                 8192, "503 down"},
                    ExchangeCase{"RedirectIsNotFollowed",
                                 answer("HTTP/1.1 302 Found", "moved", "Location: /elsewhere\r\n"),
                                 "/a", 8192, "302 moved"},
                    ExchangeCase{"BodyAtTheLimit", answer("HTTP/1.1 200 OK", std::string(16, 'a')),
                                 "/", 16, "200 " + std::string(16, 'a')},
                    ExchangeCase{"BodyOverTheLimit",
                                 answer("HTTP/1.1 200 OK", std::string(17, 'a')), "/", 16,
                                 "fails: the answer is longer than 16 bytes"}),
    [](const auto& test) { return std::string(test.param.name); });

// An empty answer makes the server hold the connection open in silence, so only the 200ms limit
// can end the request.
TEST(Exchange, ASilentServerEndsInTheTimeLimit) {
  RawServer server("");
  EXPECT_EQ(shown(fetch({server.origin() + "/", 200ms, 8192})),
            "fails: no answer within the time limit");
}

TEST(Exchange, AnAnswerThatIsNotHttpFails) {
  // The server sends a line that is no HTTP status line, then a blank line, then closes. Only
  // failure is checked, not the wording.
  RawServer server("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  EXPECT_FALSE(fetch({server.origin() + "/", 1000ms, 8192}).has_value());
}

// The server is destroyed at the end of this block, closing its listener, so the request finds the
// port with no listener. Only failure is asserted.
TEST(Exchange, NobodyListening) {
  int port = 0;
  {
    RawServer server("x"); // a port that was free a moment ago
    // The port is the text after the last ':' of the origin.
    port = std::stoi(server.origin().substr(server.origin().rfind(':') + 1));
  }
  const auto outcome = fetch({"http://127.0.0.1:" + std::to_string(port) + "/", 1000ms, 8192});
  ASSERT_FALSE(outcome.has_value());
}

// Every proxy variable points at a second server, and no_proxy is unset so nothing exempts
// loopback. The answer must still come from the direct server, and the proxy must see no request.
// The variables are unset right after the fetch.
TEST(Exchange, NeverGoesThroughAProxyTheEnvironmentNames) {
  RawServer proxy(answer("HTTP/1.1 200 OK", "from the proxy"));
  RawServer server(answer("HTTP/1.1 200 OK", "direct"));
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy.origin().c_str(), 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const auto outcome = fetch({server.origin() + "/api/health", 1000ms, 8192});
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(shown(outcome), "200 direct");
  EXPECT_TRUE(proxy.request_lines().empty());
}

// The io_context runs on one thread. So the timer task can record first only if the request
// suspends while the server stays silent, rather than blocking the thread. The request then ends
// at its 1000ms limit.
TEST(Exchange, OtherTasksRunWhileItWaits) {
  RawServer server("");
  asio::io_context context;
  std::vector<std::string> order;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto exchange = get({server.origin() + "/", 1000ms, 8192});
        (void)co_await std::move(exchange);
        order.emplace_back("request ended");
      },
      asio::detached);
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        co_await timer.async_wait(asio::use_awaitable);
        order.emplace_back("other task");
      },
      asio::detached);
  context.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other task", "request ended"}));
}

// The 5000ms limit is far past the 100ms run, so the request is still suspended when the loop
// stops. The context and the task's frame are then destroyed at the end of the test.
TEST(Exchange, ARequestLeftWaitingIsDroppedCleanly) {
  RawServer server("");
  asio::io_context context;
  bool ended = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto exchange = get({server.origin() + "/", 5000ms, 8192});
        (void)co_await std::move(exchange);
        ended = true;
      },
      asio::detached);
  // Runs until the request waits for the server, then drops the loop with the
  // task in it, as the runtime does when the app quits.
  context.run_for(100ms);
  context.stop();
  EXPECT_FALSE(ended);
}

} // namespace
} // namespace platform::http
