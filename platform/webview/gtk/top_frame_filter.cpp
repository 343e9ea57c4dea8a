// Compiled content rule lists for windows' top frames. Depends on WebKitGTK.
#include "platform/webview/gtk/top_frame_filter.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <map>
#include <vector>

namespace platform::webview::gtk {

namespace {

// The state kept for one rules text: done turns true once compiling ends, and waiting holds each
// callback that asked before then.
struct Compiled {
  bool done = false;
  WebKitUserContentFilter* filter = nullptr; // kept for the run; null when refused
  std::vector<std::function<void(WebKitUserContentFilter*)>> waiting;
};

// Entries are never erased, so a rules text is compiled at most once per run and a reference to
// its entry stays valid across the asynchronous save.
std::map<std::string, Compiled>& compiled_lists() {
  static std::map<std::string, Compiled> lists;
  return lists;
}

// Lives on the heap from the save call until finished deletes it, which also frees folder.
struct Compilation {
  std::string rules;
  gchar* folder;
};

// WebKit maps the compiled list into memory, so its file can go at once and
// nothing is left behind on disk.
void remove_folder(const gchar* folder) {
  if (GDir* dir = g_dir_open(folder, 0, nullptr)) {
    while (const gchar* name = g_dir_read_name(dir)) {
      gchar* path = g_build_filename(folder, name, nullptr);
      g_remove(path);
      g_free(path);
    }
    g_dir_close(dir);
  }
  g_rmdir(folder);
}

void finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto* compilation = static_cast<Compilation*>(data);
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
  if (!filter) {
    std::fprintf(stderr, "the top-frame filter was refused: %s\n",
                 error ? error->message : "no reason given");
    g_clear_error(&error);
  }
  // Drops the store's only reference, the one taken in with_top_frame_filter.
  g_object_unref(source);
  remove_folder(compilation->folder);
  g_free(compilation->folder);
  auto& entry = compiled_lists()[compilation->rules];
  delete compilation;
  entry.done = true;
  entry.filter = filter;
  // Moved out before the loop, so a callback that asks again for the same rules finds done and
  // runs at once instead of joining the vector being walked.
  auto waiting = std::move(entry.waiting);
  for (auto& ready : waiting) {
    ready(filter);
  }
}

} // namespace

void with_top_frame_filter(const std::string& rules,
                           std::function<void(WebKitUserContentFilter*)> ready) {
  // The first request for a rules text makes an empty, not-done entry here.
  auto& entry = compiled_lists()[rules];
  if (entry.done) {
    ready(entry.filter);
    return;
  }
  entry.waiting.push_back(std::move(ready));
  // Only the first waiter starts a compilation. A second window with the same rules makes the size
  // 2 and just waits.
  if (entry.waiting.size() > 1) {
    return; // already compiling
  }
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("webview-filter-XXXXXX", &error);
  if (!folder) {
    std::fprintf(stderr, "the top-frame filter has no place to compile: %s\n", error->message);
    g_clear_error(&error);
    // Marked done with null, so later requests get null at once and no retry is made.
    entry.done = true;
    auto waiting = std::move(entry.waiting);
    for (auto& waiter : waiting) {
      waiter(nullptr);
    }
    return;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store, "top-frame", source, nullptr, finished,
                                        new Compilation{rules, folder});
  g_bytes_unref(source);
}

} // namespace platform::webview::gtk
