// An application and its windows held in memory, for tests of what the
// application does with windows without a display.
#pragma once

#include "platform/webview/app.h"
#include "platform/webview/detail/app_config.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorine {

namespace webview = platform::webview;

// An application and its windows in memory.

class MemoryWindow : public webview::Window {
public:
  MemoryWindow(webview::App& app, const webview::WindowSettings& settings)
      : Window(app, settings), address(settings.url) {}

  std::string address; // what the web view shows
  bool maximized = false;
  bool minimized = false;
  int focused = 0;                  // focus requests
  std::vector<std::string> scripts; // scripts evaluated in the page

protected:
  std::expected<std::string, std::string> url_impl() const override { return address; }
  void hide_impl() override {}
  void show_impl() override {}
  void focus_impl() override { ++focused; }
  void minimize_impl() override { minimized = true; }
  void unminimize_impl() override { minimized = false; }
  void maximize_impl() override { maximized = true; }
  void unmaximize_impl() override { maximized = false; }
  bool is_maximized_impl() const override { return maximized; }
  bool is_minimized_impl() const override { return minimized; }
  bool is_visible_impl() const override { return true; }
  void evaluate_script_impl(const std::string& script,
                            std::function<void(webview::ScriptResult)> on_result) override {
    scripts.push_back(script);
    if (on_result) {
      on_result(nullptr);
    }
  }
  webview::PhysicalSize inner_size_impl() const override { return {800, 600}; }
  webview::PhysicalPosition outer_position_impl() const override { return {}; }
  void move_impl(webview::PhysicalPosition /*position*/) override {}
  void resize_impl(webview::PhysicalSize /*size*/) override {}
  double scale_factor_impl() const override { return 1; }
  std::expected<void, std::string> start_drag_impl() override { return {}; }
  void release_impl() override {}
};

// Work posted to the main thread waits in a queue until the test runs it.
class MemoryApp : public webview::App {
public:
  MemoryApp() : App(std::make_unique<webview::detail::AppConfig>()) {}

  // Runs posted work until `done` holds; false when it does not within ten
  // seconds (a hang, not a speed limit).
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      if (auto work = queue_->pop()) {
        (*work)();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return true;
  }
  void run_posted() {
    while (auto work = queue_->pop()) {
      (*work)();
    }
  }

  bool loop_ended = false;

protected:
  std::expected<std::shared_ptr<webview::Window>, std::string>
  create_window_impl(const webview::WindowSettings& settings) override {
    return std::make_shared<MemoryWindow>(*this, settings);
  }
  void post_impl(std::function<void()> work) const override { queue_->push(std::move(work)); }
  webview::MainPoster main_poster_impl() const override {
    return [queue = queue_](std::function<void()> work) { queue->push(std::move(work)); };
  }
  void run_loop_impl() override {}
  void quit_loop_impl() override { loop_ended = true; }
  std::string_view shell_name_impl() const override { return "memory"; }
  std::string shell_version_impl() const override { return "1"; }

private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    void push(std::function<void()> item) {
      const std::scoped_lock lock(mutex);
      work.push_back(std::move(item));
    }
    std::optional<std::function<void()>> pop() {
      const std::scoped_lock lock(mutex);
      if (work.empty()) {
        return std::nullopt;
      }
      auto item = std::move(work.front());
      work.pop_front();
      return item;
    }
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

} // namespace vantorine
