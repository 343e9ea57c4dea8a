#include "platform/fatal/fatal.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <typeinfo>

namespace platform {

namespace {

// Set once, by the first fatal error; the process ends right after.
std::atomic<const std::string*> fatal_message{nullptr};

} // namespace

void fatal(std::string_view message) noexcept {
  (void)std::fwrite(message.data(), 1, message.size(), stderr);
  (void)std::fputc('\n', stderr);
  (void)std::fflush(stderr);
  try {
    static const std::string kept(message);
    const std::string* expected = nullptr;
    fatal_message.compare_exchange_strong(expected, &kept);
  } catch (...) {
    // Without memory for the text the general description has to do.
  }
  std::terminate();
}

std::string fatal_description() {
  if (const std::string* message = fatal_message.load()) {
    return *message;
  }
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      return std::string("uncaught exception: ") + error.what();
    } catch (...) {
      return "uncaught exception of an unknown type";
    }
  }
  return "terminate called without an active exception";
}

} // namespace platform
