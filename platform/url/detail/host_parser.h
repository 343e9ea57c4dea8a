// The host parser as the URL parser calls it: straight into the URL's host,
// with no intermediate Host to move.
#pragma once

#include "platform/url/url.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform::url::detail {

// Parses `input` as a host of a special URL (or, unless `special`, an opaque
// host) into `host`. False on failure, with `error` set.
bool parse_host_into(std::string_view input, bool special, std::optional<Host>& host,
                     std::string& error);

} // namespace platform::url::detail
