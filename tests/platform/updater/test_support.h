// Helpers for the updater's tests: a local HTTP server, packages made in
// memory, temporary folders and mounts.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace updater_test {

struct Response {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  std::string content_type = "application/json";
};

struct Request {
  std::string target;                         // path and query, as sent
  std::map<std::string, std::string> headers; // names in lower case
};

// Answers GET requests on 127.0.0.1 from a table of targets; anything else
// gets 404. One connection at a time, each closed after its answer.
class TestServer {
public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void route(const std::string& target, Response response);
  [[nodiscard]] std::string base() const; // "http://127.0.0.1:{port}"
  [[nodiscard]] std::vector<Request> requests() const;

private:
  void serve();

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
[[nodiscard]] int closed_port();

struct Entry {
  enum class Kind { File, Directory, Symlink, Hardlink, Fifo } kind = Kind::File;
  std::string path;
  std::string content; // file data, or the link target
  int mode = 0644;
};

// A gzip-compressed tar archive of the entries, in memory.
[[nodiscard]] std::vector<std::byte> make_package(const std::vector<Entry>& entries);

[[nodiscard]] std::vector<std::byte> bytes_of(std::string_view text);

// A fresh directory, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A small tmpfs mounted on a fresh directory (so on a device of its own),
// unmounted at the end; empty when this process may not mount.
class TmpfsMount {
public:
  explicit TmpfsMount(std::string size = "16m");
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Turns the mount read-only.
  [[nodiscard]] bool make_read_only();

private:
  std::filesystem::path path_;
  std::string size_;
  bool mounted_ = false;
};

[[nodiscard]] std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
// A single-quoted shell word.
[[nodiscard]] std::string shell(const std::filesystem::path& text);
// Runs a shell command; its exit status.
int run(const std::string& command);
[[nodiscard]] std::vector<std::string> names_in(const std::filesystem::path& directory);
void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes);

// Every entry under `root` by relative path: its type, mode and, for a file,
// a checksum of its bytes, for a link its target. Two trees with the same
// digest hold the same bundle.
[[nodiscard]] std::map<std::string, std::string> tree_digest(const std::filesystem::path& root);

} // namespace updater_test
