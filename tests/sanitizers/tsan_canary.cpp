// Races that ThreadSanitizer must report with our suppressions loaded: a plain
// int bumped with nothing ordering the bumps, by two threads ("threads"), or
// by a thread and a callback that GLib's main loop runs ("loop", whose stack
// goes through a library whose calls the suppressions skip). Each check passes
// only when the report names our functions.
#include <glib.h>

#include <string_view>
#include <thread>

namespace {

int counter = 0;

void bump_the_counter() {
  for (int i = 0; i < 1000; ++i) {
    ++counter;
  }
}

gboolean bump_from_the_loop(gpointer /*data*/) {
  bump_the_counter();
  return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view race = argc > 1 ? argv[1] : "threads";
  std::thread other(bump_the_counter);
  if (race == "loop") {
    g_idle_add(bump_from_the_loop, nullptr);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  } else {
    bump_the_counter();
  }
  other.join();
  return counter > 0 ? 0 : 1;
}
