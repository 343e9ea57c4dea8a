/*
 * Tests the runtime that runs tasks on a worker thread and hands work to a main thread through a
 * posting function. A thread of the test's own plays the main thread: it runs posted work in
 * order, or discards it after drop_work. This lets the tests check which thread ran what, how
 * values, expected errors and exceptions come back, and what dropped work turns into. The fixture
 * builds the runtime with that poster and an error callback that records "task: error" lines.
 * outcome_of spawns a task and blocks the test thread until the task yields its value.
 */
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// A stand-in for the GTK main thread: runs what is posted to it, in order,
// or drops it unrun when told to.
class FakeMainThread {
public:
  FakeMainThread() : thread_([this] { loop(); }) {}
  // stopping_ is set under the lock before the notify, so the loop can't miss it. The loop returns
  // only once the queue is empty, so work already posted is still run, or dropped, before join.
  ~FakeMainThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  // The poster captures `this`, so it is only valid while this object lives. The fixture declares
  // main_ before runtime_, so runtime_ is destroyed first.
  MainPoster poster() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      ready_.notify_one();
    };
  }
  // After this, each job is still taken off the queue, but its function is destroyed without being
  // called.
  void drop_work() { dropping_ = true; }
  [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }

private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
          return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // dropping_ is atomic because drop_work sets it from the test thread while this loop reads
      // it.
      if (!dropping_) {
        work();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::atomic<bool> dropping_ = false;
  std::thread thread_;
};

class RuntimeTest : public testing::Test {
protected:
  RuntimeTest() {
    auto created =
        Runtime::create(main_.poster(), [this](std::string_view task, std::string_view error) {
          std::lock_guard lock(errors_mutex_);
          errors_.push_back(std::string(task) + ": " + std::string(error));
        });
    EXPECT_TRUE(created);
    runtime_ = std::move(*created);
  }

  // Runs `task` on the runtime and waits for the value it produces.
  template <class T> T outcome_of(asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    runtime_->spawn("test",
                    [](asio::awaitable<T> inner, std::promise<T>& done) -> asio::awaitable<void> {
                      done.set_value(co_await std::move(inner));
                    }(std::move(task), promise));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }

  FakeMainThread main_;
  std::mutex errors_mutex_;
  std::vector<std::string> errors_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(RuntimeTest, TimersEndInTheOrderOfTheirDeadlines) {
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> both;
  auto sleeper = [&](int id, std::chrono::milliseconds wait) -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(wait);
    // Each sleeper also checks that it slept at least its full wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
    bool last = false;
    {
      std::lock_guard lock(mutex);
      order.push_back(id);
      last = order.size() == 2;
    }
    // Only once the lock is released: the test ends, and the mutex with it,
    // as soon as the promise is kept.
    if (last) {
      both.set_value();
    }
  };
  // The slow sleeper is spawned first, so the order {2, 1} can only come from the deadlines, not
  // from the order of spawning.
  runtime_->spawn("slow", sleeper(1, 120ms));
  runtime_->spawn("fast", sleeper(2, 20ms));
  ASSERT_EQ(both.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST_F(RuntimeTest, OnMainRunsTheWorkOnTheMainThread) {
  std::thread::id ran_on;
  // The value 42 that the work returns comes back unwrapped from the awaited result.
  auto result = outcome_of(runtime_->on_main([&] {
    ran_on = std::this_thread::get_id();
    return 42;
  }));
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on, main_.id());
}

TEST_F(RuntimeTest, OnMainResumesOnTheWorker) {
  // The code after the await runs on a thread that is neither the main thread nor the test thread.
  auto worker = outcome_of([](Runtime& runtime) -> asio::awaitable<std::thread::id> {
    (void)co_await runtime.on_main([] {});
    co_return std::this_thread::get_id();
  }(*runtime_));
  EXPECT_NE(worker, main_.id());
  EXPECT_NE(worker, std::this_thread::get_id());
}

// Work that already returns an expected gives back its error as MainResult<int> itself, with no
// expected nested inside another. Expected void work comes back as success.
TEST_F(RuntimeTest, OnMainPassesExpectedResultsOn) {
  auto failed = outcome_of(runtime_->on_main(
      []() -> std::expected<int, std::string> { return std::unexpected("window main is gone"); }));
  EXPECT_EQ(failed, MainResult<int>(std::unexpected("window main is gone")));
  auto done =
      outcome_of(runtime_->on_main([]() -> std::expected<void, std::string> { return {}; }));
  EXPECT_TRUE(done);
}

// A throw on the main thread becomes an error whose text is "work on the main thread failed: "
// followed by the exception's message.
TEST_F(RuntimeTest, OnMainTurnsExceptionsIntoErrors) {
  auto failed = outcome_of(runtime_->on_main([]() -> int { throw std::runtime_error("boom"); }));
  EXPECT_EQ(failed, MainResult<int>(std::unexpected("work on the main thread failed: boom")));
}

// Work that is discarded unrun ends the await with this error rather than leaving it waiting.
TEST_F(RuntimeTest, WorkThatTheMainThreadDropsEndsWithAnError) {
  main_.drop_work();
  auto dropped = outcome_of(runtime_->on_main([] { return 1; }));
  EXPECT_EQ(dropped, MainResult<int>(
                         std::unexpected("the main thread dropped the work without running it")));
}

// The work only receives `done` and calls it later from a job it posts separately. The result
// arrives when `done` is called, not when the work returns.
TEST_F(RuntimeTest, OnMainAsyncWaitsForTheCallback) {
  auto answered = outcome_of(
      runtime_->on_main_async<std::string>([this](std::function<void(std::string)> done) {
        // Answered later, from another turn of the main thread.
        main_.poster()([done] { done("evaluated"); });
      }));
  EXPECT_EQ(answered, MainResult<std::string>("evaluated"));
}

// Here `done` is never called and is destroyed with the work, which ends in the same dropped-work
// error.
TEST_F(RuntimeTest, OnMainAsyncWithADroppedCallbackEndsWithAnError) {
  auto dropped = outcome_of(runtime_->on_main_async<int>([](std::function<void(int)>) {}));
  EXPECT_EQ(dropped, MainResult<int>(
                         std::unexpected("the main thread dropped the work without running it")));
}

// The failing task's exception reaches the error callback as "failing: boom", and a task spawned
// after it still yields 7. errors_ is read under its mutex.
TEST_F(RuntimeTest, AFailingTaskIsReportedAndStopsNoOther) {
  runtime_->spawn("failing", []() -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  auto survived = outcome_of([]() -> asio::awaitable<int> {
    co_await sleep_for(20ms);
    co_return 7;
  }());
  EXPECT_EQ(survived, 7);
  std::lock_guard lock(errors_mutex_);
  EXPECT_EQ(errors_, (std::vector<std::string>{"failing: boom"}));
}

// stop returns without waiting out the hour-long sleep and leaves the task unfinished. Calling it
// a second time must do no harm.
TEST_F(RuntimeTest, StoppingDropsWaitingTasks) {
  bool finished = false;
  runtime_->spawn("sleeper", [](bool& done) -> asio::awaitable<void> {
    co_await sleep_for(1h);
    done = true;
  }(finished));
  runtime_->stop();
  runtime_->stop();
  EXPECT_FALSE(finished);
}

// The blocking work runs on a third thread, neither the worker nor the main thread, and the code
// after the await resumes on the same worker thread it started on.
TEST_F(RuntimeTest, BlockingWorkRunsOnThePoolAndResumesOnTheWorker) {
  struct Threads {
    std::thread::id work;
    std::thread::id resumed;
    std::thread::id worker;
  };
  auto threads = outcome_of([](Runtime& runtime) -> asio::awaitable<Threads> {
    Threads seen;
    seen.worker = std::this_thread::get_id();
    auto work =
        co_await runtime.blocking([](std::stop_token) { return std::this_thread::get_id(); });
    seen.work = work.value();
    seen.resumed = std::this_thread::get_id();
    co_return seen;
  }(*runtime_));
  EXPECT_NE(threads.work, threads.worker);
  EXPECT_NE(threads.work, main_.id());
  EXPECT_EQ(threads.resumed, threads.worker);
}

// An expected error passes through as it is, while a thrown exception becomes "blocking work
// failed: " followed by its message.
TEST_F(RuntimeTest, BlockingWorkPassesErrorsAndExceptionsOn) {
  auto failed = outcome_of(runtime_->blocking(
      [](std::stop_token) -> std::expected<int, std::string> { return std::unexpected("no"); }));
  EXPECT_EQ(failed, MainResult<int>(std::unexpected("no")));
  auto thrown = outcome_of(
      runtime_->blocking([](std::stop_token) -> int { throw std::runtime_error("boom"); }));
  EXPECT_EQ(thrown, MainResult<int>(std::unexpected("blocking work failed: boom")));
}

// `started` makes sure the blocking work is running before stop is called. `ended` being true
// right after stop shows that stop both requests a stop through the token and waits for the work
// to return.
TEST_F(RuntimeTest, StoppingAsksBlockingWorkToStopAndWaitsForIt) {
  std::promise<void> started;
  std::atomic<bool> ended = false;
  runtime_->spawn("blocked",
                  [](Runtime& runtime, std::promise<void>& began,
                     std::atomic<bool>& done) -> asio::awaitable<void> {
                    (void)co_await runtime.blocking([&](std::stop_token stop) {
                      began.set_value();
                      // Only a stop request ends this work.
                      while (!stop.stop_requested()) {
                        std::this_thread::yield();
                      }
                      done = true;
                    });
                  }(*runtime_, started, ended));
  started.get_future().wait();
  runtime_->stop();
  EXPECT_TRUE(ended);
}

// The second argument is left out here, so it must have a default.
TEST(RuntimeCreate, NeedsAWayToTheMainThread) {
  auto created = Runtime::create(nullptr);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "the runtime needs a way to post to the main thread");
}

} // namespace
} // namespace platform::runtime
