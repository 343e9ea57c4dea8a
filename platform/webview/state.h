// Application state by type: one value of each type, shared by all threads.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace platform::webview {

class StateStore {
public:
  // Stores a new T built from `args`; false (and nothing built) when a T is
  // stored already, since each type is stored once and never replaced.
  template <class T, class... Args> bool emplace(Args&&... args) {
    std::unique_lock lock(mutex_);
    if (values_.contains(typeid(T))) {
      return false;
    }
    values_.emplace(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    return true;
  }

  // The stored T, or null. The value lives as long as the store.
  template <class T> [[nodiscard]] T* find() const {
    std::shared_lock lock(mutex_);
    auto found = values_.find(typeid(T));
    return found == values_.end() ? nullptr : static_cast<T*>(found->second.get());
  }

private:
  mutable std::shared_mutex mutex_;
  // Keyed by the exact type, so the cast in find() is always to the stored type.
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

} // namespace platform::webview
