#include "src/site.h"

#include "platform/text/utf8.h"
#include "shell/external.h"

namespace vantorine {

std::expected<Site, std::string> Site::create(std::string_view address) {
  const std::string quoted = "the site's URL (" + std::string(address) + ")";
  const auto parsed = platform::url::parse(platform::text::trim_white_space(address));
  if (!parsed) {
    return std::unexpected(quoted + " isn't one: " + parsed.error());
  }
  if (!shell::is_web_page(*parsed) || !parsed->host.has_value()) {
    return std::unexpected(quoted + " isn't a web page");
  }
  // Keep the origin alone: the parser gives it the path "/" and drops any path,
  // query, fragment and credentials of the configured address.
  auto origin = platform::url::parse(parsed->origin().serialize());
  if (!origin) {
    return std::unexpected(origin.error());
  }
  return Site(std::move(*origin), std::string(app_scheme));
}

std::string Site::origin_text() const {
  return url_.origin().serialize();
}

bool Site::owns(const platform::url::Url& other) const {
  return other.origin().same_origin(url_.origin());
}

} // namespace vantorine
