// Owning pointers for GLib's reference-counted objects. Depends on GLib.
#pragma once

#include <glib-object.h>

#include <utility>

namespace platform::webview::gtk {

// Holds one reference, taken with Ref and given back with Unref.
template <class T, auto Ref, auto Unref> class GlibPtr {
public:
  GlibPtr() = default;
  GlibPtr(const GlibPtr& other) : pointer_(other.pointer_ ? retained(other.pointer_) : nullptr) {}
  GlibPtr(GlibPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  GlibPtr& operator=(GlibPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~GlibPtr() { reset(); }

  // Takes over a reference that the caller owns.
  [[nodiscard]] static GlibPtr adopt(T* pointer) { return GlibPtr(pointer); }
  // Takes a reference of its own.
  [[nodiscard]] static GlibPtr retain(T* pointer) {
    return GlibPtr(pointer ? retained(pointer) : nullptr);
  }

  [[nodiscard]] T* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void reset() {
    if (auto* pointer = std::exchange(pointer_, nullptr)) {
      Unref(pointer);
    }
  }

private:
  explicit GlibPtr(T* pointer) : pointer_(pointer) {}
  static T* retained(T* pointer) { return static_cast<T*>(Ref(pointer)); }

  T* pointer_ = nullptr;
};

template <class T> using GObjectPtr = GlibPtr<T, g_object_ref, g_object_unref>;

} // namespace platform::webview::gtk
