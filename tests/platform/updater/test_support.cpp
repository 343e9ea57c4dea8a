/*
 * Helpers for the updater tests: a loopback HTTP server that answers registered routes on its own
 * thread and records each request, and an in-memory builder of gzip tar packages. There are also a
 * temporary directory and a tmpfs mount that are removed on destruction, plus small file, shell
 * and directory-digest utilities. The server shares its routes and request log with the test
 * thread under one mutex. Its loop polls a stop flag that the destructor sets before joining.
 */
#include "test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace updater_test {
namespace {

int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Loops because send may write only part of the data. MSG_NOSIGNAL stops a closed peer from
// raising SIGPIPE, and any error simply ends the loop.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

} // namespace

// The listener must exist before the thread starts, because serve uses it from its first
// iteration.
TestServer::TestServer() {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

// serve checks stopping_ at least once per 50 ms poll timeout, so join returns soon after. The
// listener is closed only after the thread has finished.
TestServer::~TestServer() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

// Sets or replaces the reply for an exact request target. This runs under the mutex because serve
// reads routes_ on its own thread.
void TestServer::route(const std::string& target, Response response) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(response);
}

std::string TestServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy of the log, so the caller reads it without holding the lock.
std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Handles one connection at a time. It reads up to the blank line that ends the headers (the body
// is never read), parses and logs the request, answers with the route's response or a 404, and
// always closes the connection.
void TestServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) {
      continue;
    }
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    std::string head;
    char buffer[4096];
    // Stops early if the client closes or an error occurs, then parses whatever arrived.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        break;
      }
      head.append(buffer, static_cast<std::size_t>(got));
    }
    Request request;
    // The target lies between the first two spaces of the request line: "GET /latest.json
    // HTTP/1.1" gives "/latest.json". Without two spaces the target stays empty.
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
      request.target = head.substr(first_space + 1, second_space - first_space - 1);
    }
    // Each header is the text between one CRLF and the next, starting after the request line.
    // Names are lower-cased, leading spaces are trimmed from values and a repeated header keeps
    // its last value. Lines without a colon, such as the empty line that ends the head, are
    // skipped.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const auto end = head.find("\r\n", at + 2);
      if (end == std::string::npos) {
        break;
      }
      const auto line = head.substr(at + 2, end - at - 2);
      if (const auto colon = line.find(':'); colon != std::string::npos) {
        auto name = line.substr(0, colon);
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      at = end;
    }
    Response response{404, "Not Found", "not found", "text/plain"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto found = routes_.find(request.target); found != routes_.end()) {
        response = found->second;
      }
    }
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + ' ' + response.reason +
                        "\r\nConnection: close\r\n";
    // A 204 reply carries no body, so it gets neither Content-Type nor Content-Length, only the
    // empty line that ends the head.
    if (response.status != 204) {
      reply += "Content-Type: " + response.content_type +
               "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
      send_all(client, reply);
      send_all(client, response.body);
    } else {
      send_all(client, reply + "\r\n");
    }
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
}

// Returns a loopback port that was free a moment ago and is now closed, so connecting to it is
// refused unless something else has taken it since.
int closed_port() {
  int port = 0;
  const int fd = listen_on_loopback(port);
  ::close(fd);
  return port;
}

// Builds a gzip-compressed, restricted pax tar archive in memory, writing entries in order. The
// write callback appends each output chunk to out. A last-block size of one byte leaves the final
// block unpadded, and the fixed mtime makes the same entries produce the same bytes.
std::vector<std::byte> make_package(const std::vector<Entry>& entries) {
  std::vector<std::byte> out;
  auto* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* buffer, std::size_t length) -> la_ssize_t {
        auto* sink = static_cast<std::vector<std::byte>*>(user);
        const auto* bytes = static_cast<const std::byte*>(buffer);
        sink->insert(sink->end(), bytes, bytes + length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& entry : entries) {
    auto* item = archive_entry_new();
    archive_entry_set_pathname(item, entry.path.c_str());
    archive_entry_set_perm(item, static_cast<mode_t>(entry.mode));
    archive_entry_set_mtime(item, 1000000000, 0);
    // Hardlink entries are regular files whose content is the link target. Only File entries write
    // their content as data.
    switch (entry.kind) {
    case Entry::Kind::File:
      archive_entry_set_filetype(item, AE_IFREG);
      archive_entry_set_size(item, static_cast<la_int64_t>(entry.content.size()));
      break;
    case Entry::Kind::Directory:
      archive_entry_set_filetype(item, AE_IFDIR);
      break;
    case Entry::Kind::Symlink:
      archive_entry_set_filetype(item, AE_IFLNK);
      archive_entry_set_symlink(item, entry.content.c_str());
      break;
    case Entry::Kind::Hardlink:
      archive_entry_set_filetype(item, AE_IFREG);
      archive_entry_set_hardlink(item, entry.content.c_str());
      break;
    case Entry::Kind::Fifo:
      archive_entry_set_filetype(item, AE_IFIFO);
      break;
    }
    archive_write_header(writer, item);
    if (entry.kind == Entry::Kind::File) {
      archive_write_data(writer, entry.content.data(), entry.content.size());
    }
    archive_entry_free(item);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

// mkdtemp replaces XXXXXX with a unique suffix and creates the directory; the whole run aborts if
// that fails. canonical resolves any symlinks in the temp path, so path_ is the directory's real
// location.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  path_ = std::filesystem::canonical(pattern);
}

// Removes the whole tree and ignores errors, so destruction never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Mounts a tmpfs of the given size; a size of "1M" gives the options "size=1M,mode=0755". mounted_
// records whether the mount worked. If mkdtemp fails, path_ stays empty and nothing is mounted.
TmpfsMount::TmpfsMount(std::string size) : size_(std::move(size)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "updater-mount-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return;
  }
  path_ = pattern;
  const auto options = "size=" + size_ + ",mode=0755";
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH unmounts lazily, even if files there are still open.
  if (mounted_) {
    ::umount2(path_.c_str(), MNT_DETACH);
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// Remounts the same tmpfs read-only with its size kept, and returns whether the remount succeeded.
bool TmpfsMount::make_read_only() {
  const auto options = "size=" + size_;
  return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str()) == 0;
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Creates any missing parent directories first and truncates an existing file.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Wraps the path in single quotes for a POSIX shell, turning each embedded quote into '\'' so that
// it's becomes 'it'\''s'.
std::string shell(const std::filesystem::path& text) {
  std::string out = "'";
  for (char c : text.string()) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Returns the command's exit code, or -1 when the shell did not exit normally, as when a signal
// ends it.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sorted, since directory iteration order is unspecified.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(directory)) {
    names.push_back(item.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Maps each path under root, relative to root, to its type and permission numbers. Symlinks also
// get their target, and regular files get their size and an FNV-1a hash, so two trees can be
// compared as maps. symlink_status keeps links from being followed.
std::map<std::string, std::string> tree_digest(const std::filesystem::path& root) {
  std::map<std::string, std::string> digest;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const auto& path = it->path();
    const auto status = std::filesystem::symlink_status(path);
    auto& line = digest[std::filesystem::relative(path, root).string()];
    line = std::to_string(static_cast<int>(status.type())) + " " +
           std::to_string(static_cast<int>(status.permissions()));
    if (status.type() == std::filesystem::file_type::symlink) {
      line += " -> " + std::filesystem::read_symlink(path).string();
    } else if (status.type() == std::filesystem::file_type::regular) {
      // FNV-1a over the bytes, and the size.
      const auto text = read_text(path);
      std::uint64_t hash = 1469598103934665603ULL;
      for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      }
      line += " " + std::to_string(text.size()) + " " + std::to_string(hash);
    }
  }
  // An iteration error becomes an extra entry instead of an exception, so the digest then differs
  // from that of any readable tree.
  if (error) {
    digest["(unreadable)"] = error.message();
  }
  return digest;
}

} // namespace updater_test
