/*
 * Serves files from one folder over plain HTTP for the webview tests. The constructor binds a
 * loopback socket on a port the kernel picks, records the origin, then starts an acceptor thread.
 * accept_loop polls the listener and gives each connection its own thread running serve, which
 * reads one request, answers it from root_ and closes. The destructor raises stopping_ and joins
 * the acceptor, so no new connection threads can appear. It then joins the connection threads
 * under connections_mutex_.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace platform::webview::test_support {

namespace {

// Names a type only for .html and .js files; anything else is sent as raw bytes.
std::string content_type(const std::filesystem::path& path) {
  const auto extension = path.extension().string();
  if (extension == ".html") {
    return "text/html; charset=utf-8";
  }
  if (extension == ".js") {
    return "text/javascript";
  }
  return "application/octet-stream";
}

void send_all(int connection, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
    // On an error or a zero result, the rest of the data is dropped silently.
    auto n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

} // namespace

HttpServer::HttpServer(std::filesystem::path root) : root_(std::move(root)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the test server could not listen");
  }
  origin_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Started last, once listener_ and origin_ are set, because the thread uses the listener.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  // The acceptor checks stopping_ after every poll of at most 50 ms, so this join returns soon.
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(connections_mutex_);
  for (auto& connection : connections_) {
    connection.join();
  }
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // A 50 ms timeout, rather than a blocking accept, is what lets the loop see stopping_.
    if (::poll(&ready, 1, 50) <= 0) {
      continue;
    }
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      continue;
    }
    std::lock_guard lock(connections_mutex_);
    connections_.emplace_back([this, connection] {
      serve(connection);
      ::close(connection);
    });
  }
}

void HttpServer::serve(int connection) const {
  // Speculative connections may never send a request.
  timeval timeout{2, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string request;
  char buffer[4096];
  // Reads only the header, up to 64 KiB; a request body is never read.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    auto n = ::recv(connection, buffer, sizeof buffer, 0);
    // Covers a close, an error and the two-second receive timeout; in each case no answer is sent.
    if (n <= 0) {
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream line(request.substr(0, request.find("\r\n")));
  std::string method;
  std::string target;
  line >> method >> target;
  // The query and fragment are ignored, so index.html?other=... serves index.html.
  target = target.substr(0, target.find_first_of("?#"));
  if (target == "/") {
    target = "/index.html";
  }
  std::string body;
  std::string status = "404 Not Found";
  std::string type = "text/plain";
  // The leading slash is removed because appending an absolute path to a std::filesystem::path
  // replaces the path instead of joining it.
  const auto path = root_ / target.substr(1);
  if (target.find("..") == std::string::npos && std::filesystem::is_regular_file(path)) {
    std::ifstream file(path, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(file), {});
    status = "200 OK";
    type = content_type(path);
  }
  send_all(connection, "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                           (method == "HEAD" ? "" : body));
}

} // namespace platform::webview::test_support
