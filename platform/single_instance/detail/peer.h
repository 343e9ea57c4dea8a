// Who is at the other end of a connected Unix-domain socket. Each system has
// its own call: SO_PEERCRED on Linux (peer_linux.cpp); getpeereid on macOS
// will sit beside it in peer_macos.cpp.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace platform::single_instance::detail {

// The effective user id of the process that connected `fd`.
[[nodiscard]] std::expected<uid_t, std::string> peer_user(int fd);

} // namespace platform::single_instance::detail
