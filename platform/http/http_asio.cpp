// GET requests through libcurl's multi interface, with Asio waiting on
// curl's sockets and timer. Everything runs on the calling coroutine's
// executor, one thread, so curl's handles are never shared between threads.
#include "platform/http/http.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace platform::http {

namespace {

// Runs curl_global_init once per process, before any handle exists; call_once makes concurrent
// first calls from several threads run it only once.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One exchange: curl's handles, the sockets it asks us to watch and its
// timer. Every pending wait holds the exchange, so it outlives them all.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  // Both timers and every socket watch use the same executor, so all of curl's callbacks and all
  // completions run on the calling coroutine's thread.
  explicit Exchange(const asio::any_io_executor& executor)
      : executor_(executor), curl_timer_(executor), finished_(executor) {}

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // close() runs first so that Asio lets go of curl's sockets before curl cleans up and closes
  // them; the easy handle leaves the multi before either is freed.
  ~Exchange() {
    try {
      close();
    } catch (const std::exception&) {
      // Only cancelling a timer can throw; curl's handles go all the same.
    }
    if (multi_ != nullptr && easy_ != nullptr) {
      curl_multi_remove_handle(multi_, easy_);
    }
    if (easy_ != nullptr) {
      curl_easy_cleanup(easy_);
    }
    if (multi_ != nullptr) {
      curl_multi_cleanup(multi_);
    }
  }

  // Must be called on an Exchange owned by a shared_ptr: curl may call on_timer while the handle
  // is being added, and on_timer takes shared_from_this. Callbacks receive `this` raw; the waits'
  // shared pointers keep it alive.
  std::expected<void, std::string> start(const Request& request) {
    ensure_curl();
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) {
      return std::unexpected(std::string("the HTTP client could not be started"));
    }
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Exchange::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Exchange::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // "*" turns every proxy off, the environment's included.
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    // Zero or negative means no option is set, so curl imposes no limit of its own.
    if (request.time_limit.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    }
    // The buffer lives in the Exchange, so curl can write into it for the handle's whole life;
    // outcome() prefers its text when it is not empty.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    // Set before the handle is added, since on_body can run once the transfer moves.
    body_limit_ = request.body_limit;
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      return std::unexpected(std::string("the HTTP client could not be started"));
    }
    return {};
  }

  [[nodiscard]] bool done() const { return result_.has_value(); }

  // Waits for the end of the exchange, or for `deadline`.
  asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline) {
    // finished_ serves as both the deadline and the wake-up: act() cancels it when curl finishes.
    // A cancelled wait ends with an error and the loop sees done(); a wait that expires on its own
    // means the deadline passed first. With the maximum time point, only cancellation ends the
    // wait.
    finished_.expires_at(deadline);
    while (!done()) {
      auto [error] =
          co_await finished_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (!error && !done()) {
        timed_out_ = true;
        co_return;
      }
    }
  }

  // Closes first so that no late callback from curl acts after the answer is built. A timeout is
  // reported ahead of an overlong body, which in turn hides the write error curl reports once
  // on_body refuses data; for a limit of 65536 the text reads "the answer is longer than 65536
  // bytes".
  std::expected<Response, std::string> outcome() {
    close();
    if (timed_out_ || (result_ && *result_ == CURLE_OPERATION_TIMEDOUT)) {
      return std::unexpected(std::string("no answer within the time limit"));
    }
    if (too_big_) {
      return std::unexpected("the answer is longer than " + std::to_string(body_limit_) + " bytes");
    }
    if (!result_ || *result_ != CURLE_OK) {
      // When no code was recorded, CURLE_FAILED_INIT supplies curl's text.
      const CURLcode code = result_.value_or(CURLE_FAILED_INIT);
      return std::unexpected(
          std::string(error_text_[0] != '\0' ? error_text_ : curl_easy_strerror(code)));
    }
    Response response;
    // Since redirects are off, a 3xx status comes back here like any other.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body_);
    return response;
  }

private:
  // Shared between the map and every pending wait, so a wait that finishes after its entry was
  // erased still finds `removed` set and does nothing; `reading` and `writing` prevent a second
  // wait on the same direction.
  struct Watch {
    explicit Watch(asio::posix::stream_descriptor descriptor_)
        : descriptor(std::move(descriptor_)) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0; // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  // Hands every socket back to curl, which closes its own; later calls from
  // curl are ignored.
  void close() {
    // Idempotent: both outcome() and the destructor call it.
    if (closed_) {
      return;
    }
    closed_ = true;
    curl_timer_.cancel();
    for (auto& [socket, watch] : watches_) {
      watch->removed = true;
      (void)watch->descriptor.release();
    }
    watches_.clear();
  }

  // curl calls this during add_handle and socket_action. A socket seen for the first time gets a
  // Watch; CURL_POLL_REMOVE releases the descriptor without closing it, since curl owns the
  // socket, and forgets it.
  static int on_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* user,
                       void* /*socket_user*/) {
    auto* self = static_cast<Exchange*>(user);
    if (self->closed_) {
      return 0;
    }
    auto found = self->watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (found != self->watches_.end()) {
        found->second->removed = true;
        (void)found->second->descriptor.release();
        self->watches_.erase(found);
      }
      return 0;
    }
    if (found == self->watches_.end()) {
      try {
        auto watch =
            std::make_shared<Watch>(asio::posix::stream_descriptor(self->executor_, socket));
        found = self->watches_.emplace(socket, std::move(watch)).first;
      } catch (const std::system_error&) {
        return -1; // curl ends the transfer
      }
    }
    // A direction curl no longer wants keeps any wait already pending; on_ready drops that wait's
    // result by checking `wanted`.
    found->second->wanted = what;
    self->arm(socket, found->second);
    return 0;
  }

  static int on_timer(CURLM* /*multi*/, long timeout_ms, void* user) {
    auto* self = static_cast<Exchange*>(user);
    if (self->closed_) {
      return 0;
    }
    // -1 asks for the timer to be deleted.
    if (timeout_ms < 0) {
      self->curl_timer_.cancel();
      return 0;
    }
    // Resetting the expiry cancels any earlier wait, whose handler then gets an error and does
    // nothing. Even a timeout of 0 goes through the timer, so curl is driven later from the
    // executor and never from inside its own callback.
    self->curl_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->curl_timer_.async_wait([self = self->shared_from_this()](std::error_code error) {
      if (!error && !self->closed_ && !self->done()) {
        self->act(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    // body_.size() never exceeds body_limit_, so the subtraction cannot wrap, and nothing is added
    // that could overflow. With a limit of 10, 8 bytes held and a chunk of 3, 3 > 2 marks the body
    // too big.
    if (length > self->body_limit_ - self->body_.size()) {
      self->too_big_ = true;
      return 0; // anything but `length` ends the transfer
    }
    self->body_.append(data, length);
    return length;
  }

  // Waits for each direction that curl wants and that no wait covers yet.
  void arm(curl_socket_t socket, const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(
          asio::posix::descriptor_base::wait_read,
          [self = shared_from_this(), socket, watch](std::error_code error) {
            watch->reading = false;
            self->on_ready(error, socket, watch, CURL_POLL_IN, CURL_CSELECT_IN);
          });
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(
          asio::posix::descriptor_base::wait_write,
          [self = shared_from_this(), socket, watch](std::error_code error) {
            watch->writing = false;
            self->on_ready(error, socket, watch, CURL_POLL_OUT, CURL_CSELECT_OUT);
          });
    }
  }

  // Asio waits fire once, so after acting the direction is armed again. `reading`/`writing` were
  // cleared before this call, so if on_socket already armed it during act(), arm() sees the flag
  // set and adds no duplicate.
  void on_ready(std::error_code error, curl_socket_t socket, const std::shared_ptr<Watch>& watch,
                int direction, int selected) {
    if (error || watch->removed || closed_ || done() || (watch->wanted & direction) == 0) {
      return;
    }
    act(socket, selected);
    if (!watch->removed && !closed_ && !done()) {
      arm(socket, watch);
    }
  }

  // After each action, every pending message is drained; only this exchange's DONE sets result_.
  // Once done, both timers are cancelled so that wait() wakes.
  void act(curl_socket_t socket, int selected) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, selected, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        result_ = message->data.result;
      }
    }
    if (done()) {
      curl_timer_.cancel();
      finished_.cancel();
    }
  }

  asio::any_io_executor executor_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  asio::steady_timer curl_timer_;
  asio::steady_timer finished_;
  // Keyed by curl's socket; holds only sockets curl currently asks to watch.
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::string body_;
  std::size_t body_limit_ = 0;
  bool too_big_ = false;
  bool timed_out_ = false;
  bool closed_ = false;
  // Empty while the transfer is still running.
  std::optional<CURLcode> result_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

} // namespace

// The Exchange must be created with make_shared before start(), because curl's callbacks take
// shared_from_this.
asio::awaitable<std::expected<Response, std::string>> get(Request request) {
  auto executor = co_await asio::this_coro::executor;
  const auto started_at = std::chrono::steady_clock::now();
  auto exchange = std::make_shared<Exchange>(executor);
  if (auto started = exchange->start(request); !started) {
    co_return std::unexpected(started.error());
  }
  // curl keeps the limit itself; this deadline only guards against a curl
  // that never reports back.
  const auto deadline = request.time_limit.count() > 0
                            ? started_at + request.time_limit
                            : std::chrono::steady_clock::time_point::max();
  // Pending waits hold their own shared pointers, so the Exchange lives on after outcome() until
  // those cancelled handlers have run.
  co_await exchange->wait(deadline);
  co_return exchange->outcome();
}

} // namespace platform::http
