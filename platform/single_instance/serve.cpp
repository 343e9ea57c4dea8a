/*
 * Accepts connections on a duplicate of the listener's descriptor, so the acceptor's close leaves
 * the Listener's own descriptor open. Each connection, one at a time, is checked for the same
 * user, read to its end under a deadline and a size cap, closed and decoded; each decoded Launch
 * goes to the callback.
 */
#include "platform/single_instance/detail/peer.h"
#include "platform/single_instance/listener.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <array>
#include <memory>

namespace platform::single_instance {

namespace {

using asio::local::stream_protocol;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The whole stream, or nothing when it ends in error, runs past the
// deadline or is longer than the cap.
asio::awaitable<std::optional<std::string>> read_message(stream_protocol::socket& socket,
                                                         const ServeSettings& settings) {
  asio::steady_timer deadline(socket.get_executor(), settings.read_deadline);
  bool late = false;
  // When the deadline passes, the pending read is cancelled and `late` records why. Cancelling the
  // timer runs this handler with an error, which does nothing.
  deadline.async_wait([&socket, &late](const std::error_code& error) {
    if (!error) {
      late = true;
      std::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::string message;
  std::array<char, 16384> chunk{};
  for (;;) {
    auto [error, read] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple);
    message.append(chunk.data(), read);
    // The cap and lateness are checked before end of stream, so an oversize or late message is
    // dropped even when it ended cleanly. With a 1 MiB cap, 64 full chunks of 16384 bytes just
    // reach it and a 65th exceeds it.
    if (message.size() > settings.max_bytes || late) {
      break;
    }
    if (error == asio::error::eof) {
      deadline.cancel();
      co_return message;
    }
    if (error) {
      break;
    }
  }
  deadline.cancel();
  co_return std::nullopt;
}

} // namespace

ServeSettings serve_settings() {
  ServeSettings settings;
  settings.user = ::geteuid();
  return settings;
}

asio::awaitable<void> serve(const Listener& listener, std::function<void(Launch)> on_launch,
                            ServeSettings settings) {
  const auto executor = co_await asio::this_coro::executor;
  const int fd = ::dup(listener.fd());
  if (fd < 0) {
    co_return;
  }
  stream_protocol::acceptor acceptor(executor, stream_protocol(), fd);
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(as_tuple);
    // Serving ends only when the acceptor is closed or its accept is cancelled; other accept
    // errors are skipped.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) {
      co_return;
    }
    if (error) {
      continue;
    }
    // Connections whose peer user is unknown or differs from geteuid() are dropped, and the socket
    // closes as it leaves scope.
    const auto peer = detail::peer_user(socket.native_handle());
    if (!peer || *peer != settings.user) {
      continue;
    }
    const auto message = co_await read_message(socket, settings);
    socket.close();
    if (!message) {
      continue;
    }
    if (auto launch = decode(*message)) {
      on_launch(std::move(*launch));
    }
  }
}

} // namespace platform::single_instance
