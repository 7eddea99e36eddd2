#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace wickerlane {

// Leaves new elements uninitialised, so that sizing a buffer for a photo
// does not first fill megabytes with zeros that are overwritten at once.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Binary data: keys, nonces, ciphertexts, payloads.
using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace wickerlane
