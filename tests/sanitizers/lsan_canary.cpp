// A leak of ours that LeakSanitizer must report with our suppressions loaded,
// although the memory comes from GLib: the suppressions name only libraries
// that keep memory for good, and GLib is not one of them. Its check passes
// only when the report shows the block that g_malloc gave (with the fast
// unwinding of the end-to-end tests the stack ends there).
#include <glib.h>

#include <cstdio>

namespace {

gchar* kept = nullptr;

[[gnu::noinline]] void keep_a_copy(const char* text) {
  kept = g_strdup(text);
}

} // namespace

int main() {
  keep_a_copy("never freed");
  std::puts(kept);
  // Forgets the only pointer to it.
  kept = nullptr;
  return 0;
}
