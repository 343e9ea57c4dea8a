#include "platform/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace platform::runtime {

namespace detail {

void lower_this_thread_priority() {
  thread_local bool lowered = false;
  if (!lowered) {
    lowered = true;
    // On Linux a thread's nice value is its own, and threads it starts (the
    // unpacking's inflater) inherit it.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  }
}

} // namespace detail

namespace {

asio::awaitable<void> guarded(std::string name, asio::awaitable<void> task,
                              TaskErrorHandler on_error) {
  try {
    co_await std::move(task);
  } catch (const std::exception& error) {
    on_error(name, error.what());
  } catch (...) {
    on_error(name, "an exception that is not a std::exception");
  }
}

void report_to_stderr(std::string_view task, std::string_view error) {
  std::fprintf(stderr, "task %.*s failed: %.*s\n", static_cast<int>(task.size()), task.data(),
               static_cast<int>(error.size()), error.data());
}

} // namespace

std::expected<std::unique_ptr<Runtime>, std::string>
Runtime::create(MainPoster post_to_main, TaskErrorHandler on_task_error) {
  if (!post_to_main) {
    return std::unexpected("the runtime needs a way to post to the main thread");
  }
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(post_to_main), std::move(on_task_error)));
  try {
    runtime->worker_ =
        std::thread([context = runtime->context_, on_error = runtime->on_task_error_] {
          // A plain handler that throws must not take the worker down with it.
          for (;;) {
            try {
              context->run();
              return;
            } catch (const std::exception& error) {
              on_error("(handler)", error.what());
            }
          }
        });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("couldn't start the runtime's thread: ") + error.what());
  }
  return runtime;
}

Runtime::Runtime(MainPoster post_to_main, TaskErrorHandler on_task_error)
    : context_(std::make_shared<asio::io_context>(1)),
      work_(asio::make_work_guard(context_->get_executor())),
      pool_(std::make_unique<asio::thread_pool>(2)), post_to_main_(std::move(post_to_main)),
      on_task_error_(on_task_error ? std::move(on_task_error)
                                   : TaskErrorHandler(report_to_stderr)) {}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(std::string name, asio::awaitable<void> task) {
  asio::co_spawn(*context_, guarded(std::move(name), std::move(task), on_task_error_),
                 asio::detached);
}

void Runtime::stop() {
  stop_.request_stop();
  work_.reset();
  context_->stop();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    worker_.join();
  }
  // Work that has not begun is dropped; work in progress has been asked to
  // stop and is waited for, so that nothing outlives the runtime.
  pool_->stop();
  pool_->join();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // A cancelled wait (the runtime stopping) is an ordinary end, not an error.
  (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

} // namespace platform::runtime
