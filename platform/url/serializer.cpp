// The URL serializer and the URL class's getters.
// https://url.spec.whatwg.org/#url-serializing
// https://url.spec.whatwg.org/#api
#include "platform/url/url.h"

namespace platform::url {

// https://url.spec.whatwg.org/#url-path-serializer
std::string Url::serialize_path() const {
  // 1. An opaque path is returned as it is.
  if (const auto* opaque = std::get_if<std::string>(&path)) {
    return *opaque;
  }
  // 2-3. Otherwise "/" before each segment.
  std::string output;
  for (const std::string& segment : std::get<std::vector<std::string>>(path)) {
    output += '/';
    output += segment;
  }
  return output;
}

// https://url.spec.whatwg.org/#concept-url-serializer
std::string Url::serialize(Fragment fragment_mode) const {
  // 1. The scheme and ":".
  std::string output = scheme;
  output += ':';
  // 2. The authority, when there is a host.
  if (host) {
    output += "//";
    if (includes_credentials()) {
      output += username;
      if (!password.empty()) {
        output += ':';
        output += password;
      }
      output += '@';
    }
    output += serialize_host(*host);
    if (port) {
      output += ':';
      output += std::to_string(*port);
    }
  }
  // 3. "/." keeps a path that starts with an empty segment from reading as
  //    an authority when there is no host.
  if (const auto* segments = std::get_if<std::vector<std::string>>(&path);
      !host && segments != nullptr && segments->size() > 1 && segments->front().empty()) {
    output += "/.";
  }
  // 4. The path.
  output += serialize_path();
  // 5. The query.
  if (query) {
    output += '?';
    output += *query;
  }
  // 6. The fragment, unless excluded.
  if (fragment_mode == Fragment::Include && fragment) {
    output += '#';
    output += *fragment;
  }
  return output;
}

// https://url.spec.whatwg.org/#dom-url-host
std::string Url::host_text() const {
  if (!host) {
    return {};
  }
  std::string output = serialize_host(*host);
  if (port) {
    output += ':';
    output += std::to_string(*port);
  }
  return output;
}

// https://url.spec.whatwg.org/#dom-url-hostname
std::string Url::hostname() const {
  return host ? serialize_host(*host) : std::string();
}

// https://url.spec.whatwg.org/#dom-url-port
std::string Url::port_text() const {
  return port ? std::to_string(*port) : std::string();
}

// https://url.spec.whatwg.org/#dom-url-search
std::string Url::search() const {
  return query && !query->empty() ? '?' + *query : std::string();
}

// https://url.spec.whatwg.org/#dom-url-hash
std::string Url::hash() const {
  return fragment && !fragment->empty() ? '#' + *fragment : std::string();
}

} // namespace platform::url
