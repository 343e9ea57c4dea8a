/*
 * Starts libsodium at most once, installing the fatal misuse handler before sodium_init.
 * random_bytes starts it itself, so callers need no set-up order.
 */
#include "platform/sodium/sodium.h"

#include "platform/fatal/fatal.h"

#include <sodium.h>

#include <mutex>

namespace platform::sodium {

namespace {

[[noreturn]] void on_misuse() {
  fatal("the system has randomness, but libsodium couldn't read it");
}

} // namespace

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::sodium_set_misuse_handler(on_misuse);
    if (::sodium_init() < 0) {
      fatal("the system has randomness, but libsodium couldn't start");
    }
  });
}

void random_bytes(std::span<unsigned char> bytes) {
  start();
  ::randombytes_buf(bytes.data(), bytes.size());
}

} // namespace platform::sodium
