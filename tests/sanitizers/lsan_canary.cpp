// A leak of ours that LeakSanitizer must report with our suppressions loaded,
// although the memory comes from GLib: the suppressions name only stacks of
// the system's libraries' own keeping. Its check passes only when the report
// names keep_a_copy.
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
