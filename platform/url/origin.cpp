// Origins of URLs and their serialization.
// https://url.spec.whatwg.org/#origin
// https://html.spec.whatwg.org/multipage/browsers.html#origin
#include "platform/url/url.h"

namespace platform::url {

// https://url.spec.whatwg.org/#concept-url-origin
Origin Url::origin() const {
  // A blob: URL has the origin of the URL in its path, when that is a web or
  // file URL.
  if (scheme == "blob") {
    const std::expected<Url, std::string> path_url = parse(serialize_path());
    if (path_url &&
        (path_url->scheme == "http" || path_url->scheme == "https" || path_url->scheme == "file")) {
      return path_url->origin();
    }
    return {};
  }
  // The special schemes with a network host have tuple origins.
  if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "ws" ||
      scheme == "wss") {
    return Origin(TupleOrigin{scheme, host.value_or(EmptyHost{}), port});
  }
  // Everything else, file: included, is opaque.
  return {};
}

// https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin
std::string Origin::serialize() const {
  if (!tuple_) {
    return "null";
  }
  std::string output = tuple_->scheme;
  output += "://";
  output += serialize_host(tuple_->host);
  if (tuple_->port && tuple_->port != default_port(tuple_->scheme)) {
    output += ':';
    output += std::to_string(*tuple_->port);
  }
  return output;
}

// https://html.spec.whatwg.org/multipage/browsers.html#same-origin
bool Origin::same_origin(const Origin& other) const {
  if (!tuple_ || !other.tuple_) {
    return false;
  }
  const auto effective_port = [](const TupleOrigin& origin) {
    return origin.port ? origin.port : default_port(origin.scheme);
  };
  return tuple_->scheme == other.tuple_->scheme && tuple_->host == other.tuple_->host &&
         effective_port(*tuple_) == effective_port(*other.tuple_);
}

} // namespace platform::url
