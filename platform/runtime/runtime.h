// The async runtime: an Asio io_context on a worker thread, running C++20
// coroutines and timers, with a way for tasks to run work on the main thread
// and a small pool of threads for blocking work that tasks await.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform::runtime {

// Runs work later on the main thread; callable from any thread. The webview
// shell's App::main_poster() is one.
using MainPoster = std::function<void(std::function<void()>)>;
// Told about a task that ended with an exception; runs on the worker thread.
using TaskErrorHandler = std::function<void(std::string_view task, std::string_view error)>;

namespace detail {

template <class T> struct Outcome { using type = std::expected<T, std::string>; };
template <class T> struct Outcome<std::expected<T, std::string>> {
  using type = std::expected<T, std::string>;
};

// Hands one outcome from the main thread back to a waiting coroutine, on its
// own executor. When the main thread drops the work without running it, the
// coroutine still resumes, with an error.
template <class Result, class Handler> class Hop {
public:
  Hop(Handler handler, asio::any_io_executor executor, std::shared_ptr<asio::io_context> context)
      : handler_(std::move(handler)), executor_(std::move(executor)), context_(std::move(context)) {
  }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;
  ~Hop() {
    if (handler_) {
      complete(std::unexpected(std::string("the main thread dropped the work without running it")));
    }
  }

  void complete(Result result) {
    if (!handler_) {
      return;
    }
    asio::post(executor_, [handler = std::move(*handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    handler_.reset();
  }

private:
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  std::shared_ptr<asio::io_context> context_; // keeps the executor's context alive
};

// Puts the calling pool thread below the normal priority, once: blocking work
// is background work and never takes the time of the windows' thread.
void lower_this_thread_priority();

template <class Result, class F> Result call(F& work) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      return {};
    } else {
      return Result(work());
    }
  } catch (const std::exception& error) {
    return std::unexpected(std::string("work on the main thread failed: ") + error.what());
  }
}

} // namespace detail

// The outcome of main-thread work that gives a T (or std::expected<T,
// std::string>, which is passed on as it is).
template <class T> using MainResult = typename detail::Outcome<T>::type;

class Runtime {
public:
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string>
  create(MainPoster post_to_main, TaskErrorHandler on_task_error = {});
  // Stops the loop and joins the worker; never destroy it from its own tasks.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() const { return context_->get_executor(); }

  // Starts a task on the worker. An exception that ends it goes to the task
  // error handler and stops no other task.
  void spawn(std::string name, asio::awaitable<void> task);

  // Ends the loop: tasks that wait are dropped, blocking work in progress is
  // asked to stop (through its stop token) and waited for. Idempotent.
  void stop();

  // Runs blocking `work(stop_token)` on the pool and resumes with its result
  // (an exception becomes an error). The token is stopped when the runtime
  // stops, so that long work (a transfer) can end early.
  template <class F>
  asio::awaitable<MainResult<std::invoke_result_t<F&, std::stop_token>>> blocking(F work) {
    using Result = MainResult<std::invoke_result_t<F&, std::stop_token>>;
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [this, executor](auto handler, F task) {
          auto hop = std::make_shared<detail::Hop<Result, decltype(handler)>>(std::move(handler),
                                                                              executor, context_);
          asio::post(*pool_, [hop, task = std::move(task), stop = stop_.get_token()]() mutable {
            detail::lower_this_thread_priority();
            try {
              if constexpr (std::is_void_v<std::invoke_result_t<F&, std::stop_token>>) {
                task(stop);
                hop->complete(Result());
              } else {
                hop->complete(Result(task(stop)));
              }
            } catch (const std::exception& error) {
              hop->complete(std::unexpected(std::string("blocking work failed: ") + error.what()));
            }
          });
        },
        asio::use_awaitable, std::move(work));
  }

  // Runs `work` on the main thread and resumes with its result.
  template <class F> asio::awaitable<MainResult<std::invoke_result_t<F&>>> on_main(F work) {
    using Result = MainResult<std::invoke_result_t<F&>>;
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [this, executor](auto handler, F task) {
          auto hop = std::make_shared<detail::Hop<Result, decltype(handler)>>(std::move(handler),
                                                                              executor, context_);
          post_to_main_([hop, task = std::move(task)]() mutable {
            hop->complete(detail::call<Result>(task));
          });
        },
        asio::use_awaitable, std::move(work));
  }

  // For main-thread operations that answer through a callback: calls
  // `start(done)` on the main thread and resumes with what `done` is given.
  // A `done` that is dropped uncalled resumes the task with an error.
  template <class T, class F> asio::awaitable<MainResult<T>> on_main_async(F start) {
    using Result = MainResult<T>;
    auto executor = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [this, executor](auto handler, F begin) {
          auto hop = std::make_shared<detail::Hop<Result, decltype(handler)>>(std::move(handler),
                                                                              executor, context_);
          post_to_main_([hop, begin = std::move(begin)]() mutable {
            try {
              begin(std::function<void(T)>(
                  [hop](T value) { hop->complete(Result(std::move(value))); }));
            } catch (const std::exception& error) {
              hop->complete(
                  std::unexpected(std::string("work on the main thread failed: ") + error.what()));
            }
          });
        },
        asio::use_awaitable, std::move(start));
  }

private:
  Runtime(MainPoster post_to_main, TaskErrorHandler on_task_error);

  std::shared_ptr<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread worker_;
  std::stop_source stop_;
  std::unique_ptr<asio::thread_pool> pool_;
  MainPoster post_to_main_;
  TaskErrorHandler on_task_error_;
};

// Waits without holding a thread. A cancelled wait ends early, without an error.
[[nodiscard]] asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

} // namespace platform::runtime
