// A small HTTP client for tasks of the async runtime: one GET request at a
// time, driven by libcurl's multi interface on the task's own executor, so a
// slow server never holds the worker thread.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace platform::http {

struct Request {
  std::string url;                                 // http or https, nothing else
  std::chrono::milliseconds time_limit{0};         // for the whole exchange; 0: none
  std::size_t body_limit = std::size_t{64} * 1024; // a longer body fails the request
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends one GET with a client of its own. It never goes through a proxy
// (whatever the environment names) and never follows a redirect: a 3xx is
// an answer like any other. Fails with a short text when the exchange can't
// be completed within the limits.
[[nodiscard]] asio::awaitable<std::expected<Response, std::string>> get(Request request);

} // namespace platform::http
