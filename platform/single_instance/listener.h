// The running instance's side of the hand-off: a task of the async runtime
// that takes later launches' messages, one connection at a time, in order.
#pragma once

#include "platform/single_instance/single_instance.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace platform::single_instance {

struct ServeSettings {
  // A connection that has not ended its message by then is dropped, so that
  // one silent client never holds up the next launch.
  std::chrono::milliseconds read_deadline{3000};
  std::size_t max_bytes = max_message_bytes;
  // Connections from any other user are dropped unread.
  uid_t user = 0;
};

// The settings for this process: its effective user.
[[nodiscard]] ServeSettings serve_settings();

// Takes connections on `listener` until the runtime stops, and calls
// `on_launch` on the runtime's thread with each message that is whole, in
// time, within the cap and UTF-8; every other connection is dropped without
// a word. The listener must outlive the task.
[[nodiscard]] asio::awaitable<void>
serve(const Listener& listener, std::function<void(Launch)> on_launch, ServeSettings settings);

} // namespace platform::single_instance
