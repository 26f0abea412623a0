#pragma once
// A pointer word with two mark bits in its low bits. Blocks are at least
// 4-byte aligned, so bits 0 and 1 of an address are free; the address part is
// null exactly when the word is at most 3, and a null may carry marks.
#include <cstddef>
#include <cstdint>

#include "orbel/internal/fwd_decl.hpp"

namespace orbel {

template <typename T>
class marked_ptr {
 public:
  static constexpr std::uintptr_t mark_mask = 3;

  marked_ptr() noexcept : ptr(0) {}
  marked_ptr(std::nullptr_t) noexcept : ptr(0) {}
  marked_ptr(T* p) noexcept : ptr(reinterpret_cast<std::uintptr_t>(p)) {}

  T* get_ptr() const { return reinterpret_cast<T*>(ptr & ~mark_mask); }
  operator T*() const { return get_ptr(); }
  T* operator->() const { return get_ptr(); }
  T& operator*() const { return *get_ptr(); }

  // Whole words: address and marks.
  bool operator==(const marked_ptr& other) const { return ptr == other.ptr; }
  bool operator!=(const marked_ptr& other) const { return ptr != other.ptr; }
  // Address part only.
  bool operator==(const T* other) const { return get_ptr() == other; }
  bool operator!=(const T* other) const { return get_ptr() != other; }

  void set_ptr(T* p) { ptr = reinterpret_cast<std::uintptr_t>(p) | (ptr & mark_mask); }
  std::uintptr_t get_mark() const { return ptr & mark_mask; }
  void clear_mark() { ptr &= ~mark_mask; }
  void set_mark(std::uintptr_t m) {
    clear_mark();
    ptr |= (m & mark_mask);
  }
  // Bits are numbered 1 and 2.
  void set_mark_bit(int bit) { ptr |= std::uintptr_t(1) << (bit - 1); }
  bool get_mark_bit(int bit) const { return (ptr & (std::uintptr_t(1) << (bit - 1))) != 0; }

  std::uintptr_t ptr;
};

namespace internal {

// The block address of a pointer word of either pointer policy.
template <typename X>
X* address_of(X* p) {
  return p;
}
template <typename X>
X* address_of(const marked_ptr<X>& p) {
  return p.get_ptr();
}

}  // namespace internal
}  // namespace orbel
