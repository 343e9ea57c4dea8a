// A small HTTP server for the shell's tests: serves the files of one folder
// on 127.0.0.1, on a free port, one thread per connection.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::webview::test_support {

class HttpServer {
public:
  explicit HttpServer(std::filesystem::path root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:{port}"
  [[nodiscard]] const std::string& origin() const { return origin_; }

private:
  void accept_loop();
  void serve(int connection) const;

  std::filesystem::path root_;
  int listener_ = -1;
  std::string origin_;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::vector<std::thread> connections_;
};

} // namespace platform::webview::test_support
