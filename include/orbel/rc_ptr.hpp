#pragma once
// rc_ptr: an owning pointer. A non-null rc_ptr owns exactly one strong count
// of its object and drops it at once when it lets go. Not shared between
// threads.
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
class rc_ptr : public P::template rc_ptr_policy<rc_ptr<T, M, P>> {
  friend typename P::template rc_ptr_policy<rc_ptr>;
  template <typename T2, typename M2, typename P2>
  requires memory_manager<M2, T2, typename P2::template pointer_type<T2>>
  friend class atomic_rc_ptr;
  template <typename T2, typename M2, typename P2>
  requires memory_manager<M2, T2, typename P2::template pointer_type<T2>>
  friend class weak_ptr;

 public:
  using counted_object_t = internal::counted_object<T>;
  using counted_ptr_t = typename P::template pointer_type<T>;
  using snapshot_ptr_t = snapshot_ptr<T, M, P>;
  using weak_ptr_t = weak_ptr<T, M, P>;

  enum class AddRef { yes = 0, no = 1 };

  rc_ptr() noexcept : ptr(nullptr) {}
  rc_ptr(std::nullptr_t) noexcept : ptr(nullptr) {}
  rc_ptr(counted_ptr_t p, AddRef add_ref) : ptr(p) {
    if (add_ref == AddRef::yes) increment(ptr);
  }
  // A snapshot protects its object, so its count can be raised safely.
  rc_ptr(const snapshot_ptr_t& s) : ptr(s.get_counted()) {
#if ORBEL_CHECKED
    (void)s.get();  // stops on a snapshot used outside its guard or thread
#endif
    increment(ptr);
  }
  // Locks a weak reference: null when the object is already dead.
  explicit rc_ptr(const weak_ptr_t& w) : ptr(nullptr) {
    if (address(w.ptr) != nullptr && M::instance().increment_ref_cnt(address(w.ptr))) ptr = w.ptr;
  }
  ORBEL_HOT rc_ptr(const rc_ptr& other) : ptr(other.ptr) { increment(ptr); }
  ORBEL_HOT rc_ptr(rc_ptr&& other) noexcept
      : ptr(std::exchange(other.ptr, counted_ptr_t(nullptr))) {}
  ORBEL_HOT ~rc_ptr() { clear(); }

  rc_ptr& operator=(const rc_ptr& other) {
    counted_ptr_t old = ptr;
    ptr = other.ptr;
    increment(ptr);
    decrement(old);
    return *this;
  }
  // Self-move keeps the value, as std::shared_ptr does.
  ORBEL_HOT rc_ptr& operator=(rc_ptr&& other) noexcept {
    if (this == &other) return *this;
    counted_ptr_t old = ptr;
    ptr = std::exchange(other.ptr, counted_ptr_t(nullptr));
    decrement(old);
    return *this;
  }
  rc_ptr& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  // The new block's initial strong count becomes this pointer's count.
  template <typename... Args>
  static rc_ptr make_shared(Args&&... args) {
    return rc_ptr(counted_ptr_t(M::instance().create_object(std::forward<Args>(args)...)),
                  AddRef::no);
  }

  ORBEL_HOT void clear() { decrement(std::exchange(ptr, counted_ptr_t(nullptr))); }

  ORBEL_HOT T* get() const {
    auto* block = address(ptr);
    return block == nullptr ? nullptr : block->get();
  }
  // Not for a null pointer (utils::detail::non_null).
  T* operator->() const { return utils::detail::non_null(get(), "rc_ptr"); }
  T& operator*() const { return *utils::detail::non_null(get(), "rc_ptr"); }
  explicit operator bool() const { return address(ptr) != nullptr; }

  // Hands the word and its count to the caller, who must give the count up
  // (ignoring the result leaks the object).
  [[nodiscard]] counted_ptr_t release() { return std::exchange(ptr, counted_ptr_t(nullptr)); }
  counted_ptr_t get_counted() const { return ptr; }
  bool is_protected() const { return false; }

  // Same object (marks ignored).
  bool operator==(const rc_ptr& other) const { return get() == other.get(); }
  bool operator!=(const rc_ptr& other) const { return get() != other.get(); }
  bool operator==(std::nullptr_t) const { return get() == nullptr; }
  // Against a snapshot without turning it into an rc_ptr (which would raise
  // and drop a count): the addresses, marks ignored.
  bool operator==(const snapshot_ptr_t& other) const noexcept {
    return static_cast<const void*>(get()) == other.object_address();
  }
  bool operator!=(const snapshot_ptr_t& other) const noexcept { return !(*this == other); }

  auto use_count() const { return address(ptr) == nullptr ? 0u : address(ptr)->get_use_count(); }
  auto weak_count() const { return address(ptr) == nullptr ? 0u : address(ptr)->get_weak_count(); }
  void swap(rc_ptr& other) noexcept { std::swap(ptr, other.ptr); }

  // The manager. The pointer's own operations call M::instance(), which
  // works at any time, also while globals are initialised; this reference is
  // bound during dynamic initialisation, in no fixed order with the
  // program's other globals, so code that runs before main must not use it.
  static inline M& mm = M::instance();

 private:
  static counted_object_t* address(counted_ptr_t p) { return internal::address_of(p); }
  // A manager that offers the count changes as static members (all of the
  // library's do) is looked up only when a count reaches zero.
  ORBEL_HOT static void increment(counted_ptr_t p) {
    if (counted_object_t* block = address(p)) {
      if constexpr (requires { M::increment_ref_cnt(block); })
        M::increment_ref_cnt(block);
      else
        M::instance().increment_ref_cnt(block);
    }
  }
  ORBEL_HOT static void decrement(counted_ptr_t p) {
    if (counted_object_t* block = address(p)) {
      if constexpr (requires { M::release_ref(block); })
        M::release_ref(block);
      else
        M::instance().decrement_ref_cnt(block);
    }
  }

  counted_ptr_t ptr;
};

}  // namespace orbel

#include "orbel/atomic_rc_ptr.hpp"
#include "orbel/internal/pointer_warnings_pop.hpp"
#include "orbel/snapshot_ptr.hpp"
#include "orbel/weak_ptr.hpp"
