#include "platform/fatal/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void fatal(std::string_view message) noexcept {
  (void)std::fwrite(message.data(), 1, message.size(), stderr);
  (void)std::fputc('\n', stderr);
  (void)std::fflush(stderr);
  std::abort();
}

} // namespace platform
