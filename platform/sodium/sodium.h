// libsodium for the whole program: started once, by whoever needs it first.
#pragma once

#include <span>

namespace platform::sodium {

// Starts libsodium once. libsodium cannot return a failure of the system's
// random source: it calls its process-wide misuse handler, which here ends the
// process as a fatal error, as does a failure to start at all.
void start();

// Fills `bytes` from the operating system's random source.
void random_bytes(std::span<unsigned char> bytes);

} // namespace platform::sodium
