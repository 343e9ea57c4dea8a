// A blocking HTTP GET over libcurl, enough for the feed and the package.
#pragma once

#include "platform/updater/updater.h"

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform::updater::detail {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  TransferLimits limits;
  // The most the body kept in memory may hold; a bigger one fails the request.
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();
  // Ends the transfer with an error, within about a second.
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::byte> body;
};

// Takes the body as it arrives; an error text ends the transfer with it.
using BodySink = std::function<std::expected<void, std::string>(std::span<const std::byte>)>;

// Sends the request and reads the whole body. Fails with a text that names the
// URL when the request cannot be made or the body cannot be read. A redirect
// from https goes only to https.
[[nodiscard]] std::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// The same, handing the body to `sink` piece by piece instead of keeping it;
// gives the status.
[[nodiscard]] std::expected<long, std::string> http_get_to(const HttpRequest& request,
                                                           const BodySink& sink);

// The standard reason phrase of a status code, or "" for codes without one.
[[nodiscard]] std::string reason_phrase(long status);

} // namespace platform::updater::detail
