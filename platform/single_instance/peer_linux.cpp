// The peer's credentials on Linux: SO_PEERCRED, recorded by the kernel when
// the peer connected.
#include "platform/single_instance/detail/peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform::single_instance::detail {

std::expected<uid_t, std::string> peer_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::unexpected(std::string("couldn't read the peer's credentials: ") +
                           std::strerror(errno));
  }
  return credentials.uid;
}

} // namespace platform::single_instance::detail
