/*
 * Checks that StateStore holds at most one value per type. find returns null until emplace stores
 * a value. A second emplace of the same type returns false and leaves the first object at the same
 * address. Among eight threads racing to emplace, exactly one succeeds, and every thread then
 * finds a value.
 */
#include "platform/webview/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform::webview {
namespace {

struct Counter {
  int value = 0;
};

TEST(StateStoreTest, KeepsOneValuePerType) {
  StateStore store;
  EXPECT_EQ(store.find<Counter>(), nullptr);
  EXPECT_TRUE(store.emplace<Counter>(Counter{3}));
  EXPECT_TRUE(store.emplace<std::string>("text"));
  ASSERT_NE(store.find<Counter>(), nullptr);
  EXPECT_EQ(store.find<Counter>()->value, 3);
  EXPECT_EQ(*store.find<std::string>(), "text");
}

TEST(StateStoreTest, NeverReplacesAValue) {
  StateStore store;
  ASSERT_TRUE(store.emplace<Counter>(Counter{1}));
  Counter* first = store.find<Counter>();
  EXPECT_FALSE(store.emplace<Counter>(Counter{2}));
  // The pointer is compared, not just the value, so a rejected emplace must not move or rebuild
  // the stored object.
  EXPECT_EQ(store.find<Counter>(), first);
  EXPECT_EQ(first->value, 1);
}

TEST(StateStoreTest, OneOfManyThreadsStoresTheValue) {
  StateStore store;
  std::atomic<int> stored = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread captures its own i by value but shares store and stored by reference, so stored
    // counts successful emplaces across all threads.
    threads.emplace_back([&, i] {
      if (store.emplace<Counter>(Counter{i})) {
        ++stored;
      }
      // Whether or not this thread won the race, find must already see the winner's value once its
      // own emplace has returned.
      EXPECT_NE(store.find<Counter>(), nullptr);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(stored.load(), 1);
}

} // namespace
} // namespace platform::webview
