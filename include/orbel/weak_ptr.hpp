#pragma once
// weak_ptr: a weak reference. It keeps the block (and so the counts) alive,
// not the object; lock() yields an owning pointer while the strong count has
// not reached its permanent zero. Not shared between threads.
#include <cstddef>
#include <utility>

#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/pointer_policy.hpp"
#include "orbel/internal/pointer_warnings_push.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"

namespace orbel {

template <typename T, typename M, typename P>
requires memory_manager<M, T, typename P::template pointer_type<T>>
class weak_ptr : public P::template rc_ptr_policy<weak_ptr<T, M, P>> {
  friend typename P::template rc_ptr_policy<weak_ptr>;
  template <typename T2, typename M2, typename P2>
  requires memory_manager<M2, T2, typename P2::template pointer_type<T2>>
  friend class rc_ptr;

 public:
  using counted_object_t = internal::counted_object<T>;
  using counted_ptr_t = typename P::template pointer_type<T>;
  using rc_ptr_t = rc_ptr<T, M, P>;

  enum class AddRef { yes = 0, no = 1 };

  weak_ptr() noexcept : ptr(nullptr) {}
  weak_ptr(std::nullptr_t) noexcept : ptr(nullptr) {}
  weak_ptr(counted_ptr_t p, AddRef add_ref) : ptr(p) {
    if (add_ref == AddRef::yes) increment(ptr);
  }
  // The rc_ptr's strong count keeps the block alive while the weak one is taken.
  weak_ptr(const rc_ptr_t& r) : ptr(r.get_counted()) { increment(ptr); }
  weak_ptr(const weak_ptr& other) : ptr(other.ptr) { increment(ptr); }
  weak_ptr(weak_ptr&& other) noexcept : ptr(std::exchange(other.ptr, counted_ptr_t(nullptr))) {}
  ~weak_ptr() { clear(); }

  weak_ptr& operator=(const weak_ptr& other) {
    counted_ptr_t old = ptr;
    ptr = other.ptr;
    increment(ptr);
    decrement(old);
    return *this;
  }
  // Self-move keeps the value.
  weak_ptr& operator=(weak_ptr&& other) noexcept {
    if (this == &other) return *this;
    counted_ptr_t old = ptr;
    ptr = std::exchange(other.ptr, counted_ptr_t(nullptr));
    decrement(old);
    return *this;
  }

  void clear() { decrement(std::exchange(ptr, counted_ptr_t(nullptr))); }

  // An owning pointer, or null once the object's strong count is dead.
  rc_ptr_t lock() const { return rc_ptr_t(*this); }

  auto use_count() const { return address(ptr) == nullptr ? 0u : address(ptr)->get_use_count(); }
  // The weak references held by weak pointers, without the strong side's own.
  auto weak_count() const {
    if (address(ptr) == nullptr) return 0u;
    const auto w = address(ptr)->get_weak_count();
    return use_count() == 0 ? w : w - 1;
  }
  bool expired() const { return use_count() == 0; }
  void swap(weak_ptr& other) noexcept { std::swap(ptr, other.ptr); }
  bool is_protected() const { return false; }
  // Hands the word and its weak count to the caller.
  counted_ptr_t release() { return std::exchange(ptr, counted_ptr_t(nullptr)); }
  counted_ptr_t get_counted() const { return ptr; }

  // The manager; see rc_ptr::mm.
  static inline M& mm = M::instance();

 private:
  static counted_object_t* address(counted_ptr_t p) { return internal::address_of(p); }
  static void increment(counted_ptr_t p) {
    if (address(p) != nullptr) M::instance().increment_weak_cnt(address(p));
  }
  static void decrement(counted_ptr_t p) {
    if (address(p) != nullptr) M::instance().decrement_weak_cnt(address(p));
  }

  counted_ptr_t ptr;
};

}  // namespace orbel

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/pointer_warnings_pop.hpp"
#include "orbel/rc_ptr.hpp"
#include "orbel/snapshot_ptr.hpp"
