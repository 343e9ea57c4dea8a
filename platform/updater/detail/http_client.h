// A blocking HTTP GET over libcurl, enough for the feed and the package.
#pragma once

#include <cstddef>
#include <expected>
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
};

struct HttpResponse {
  long status = 0;
  std::vector<std::byte> body;
};

// Sends the request and reads the whole body. Fails with a text that names the
// URL when the request cannot be made or the body cannot be read.
[[nodiscard]] std::expected<HttpResponse, std::string> http_get(const HttpRequest& request);

// The standard reason phrase of a status code, or "" for codes without one.
[[nodiscard]] std::string reason_phrase(long status);

} // namespace platform::updater::detail
