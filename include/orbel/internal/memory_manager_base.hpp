#pragma once
// The part every memory manager shares: what raising and lowering counts
// means, what each kind of deferred operation does when it is finally carried
// out (ejected), the final destruction of a block, and the per-thread count of
// live blocks. A derived manager supplies, at compile time through Derived,
// only retire (queue a deferred operation until it is safe) and delete_object
// (free a block).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel::internal {

// The acquired pointer of the managers that protect readers by critical
// sections: a read inside the section stays valid until it closes, so a
// non-null value is always protected, never owns a count, and there is no
// announcement to withdraw.
template <typename U>
class basic_acquired_pointer {
 public:
  basic_acquired_pointer() : value(nullptr) {}
  explicit basic_acquired_pointer(U value_) : value(value_) {}
  basic_acquired_pointer(basic_acquired_pointer&& other) noexcept
      : value(std::exchange(other.value, U(nullptr))) {}
  basic_acquired_pointer& operator=(basic_acquired_pointer&& other) noexcept {
    value = std::exchange(other.value, U(nullptr));
    return *this;
  }
  basic_acquired_pointer(const basic_acquired_pointer&) = delete;
  basic_acquired_pointer& operator=(const basic_acquired_pointer&) = delete;

  void swap(basic_acquired_pointer& other) noexcept { std::swap(value, other.value); }

  U& get() { return value; }
  U get() const { return value; }

  bool is_protected() const { return address_of(value) != nullptr; }
  void clear_protection() {}
  void clear() { value = U(nullptr); }

  U value;
};

template <typename T, typename Derived>
class memory_manager_base {
 public:
  using counted_ptr_t = counted_object<T>*;

  explicit memory_manager_base(std::size_t num_threads) : num_allocated(num_threads) {}

  // Bytes of the block create_object allocates for one object, its counts
  // included. A manager that allocates a larger block shadows it.
  static constexpr std::size_t block_bytes() { return sizeof(counted_object<T>); }
  memory_manager_base(const memory_manager_base&) = delete;
  memory_manager_base& operator=(const memory_manager_base&) = delete;

  // Only thread i writes element i, so a load and a store suffice; the
  // seq_cst store lets currently_allocated() on any thread see it.
  void increment_allocations() { add_allocations(1); }
  void decrement_allocations() { add_allocations(-1); }

  // Blocks alive now: a sum of per-thread cells read one after another, a
  // snapshot rather than an atomic total.
  std::size_t currently_allocated() const {
    long total = 0;
    for (const auto& cell : num_allocated) total += cell.load(std::memory_order_seq_cst);
    return static_cast<std::size_t>(total);
  }

  bool increment_ref_cnt(counted_ptr_t p) { return p->add_refs(1); }
  bool increment_weak_cnt(counted_ptr_t p) { return p->add_weak_refs(1); }

  // The immediate decrement. The last strong reference either frees the block
  // at once (the object was already disposed inside release_refs) or, while
  // weak references remain, defers the disposal.
  void decrement_ref_cnt(counted_ptr_t p) {
    switch (p->release_refs(1)) {
      case counted_object<T>::EjectAction::delay:
        retire(p, RetireType::dispose);
        break;
      case counted_object<T>::EjectAction::destroy:
        destroy(p);
        break;
      case counted_object<T>::EjectAction::nothing:
        break;
    }
  }

  void decrement_weak_cnt(counted_ptr_t p) {
    if (p->release_weak_refs(1)) destroy(p);
  }

  void delayed_decrement_ref_cnt(counted_ptr_t p) { retire(p, RetireType::decrement_strong_count); }
  void delayed_decrement_weak_cnt(counted_ptr_t p) { retire(p, RetireType::decrement_weak_count); }

  void retire(counted_ptr_t p, RetireType type) { derived().retire(p, type); }

  // Carries out a deferred operation once the manager found it safe.
  void eject(counted_ptr_t p, RetireType type) {
    switch (type) {
      case RetireType::decrement_strong_count:
        decrement_ref_cnt(p);
        break;
      case RetireType::decrement_weak_count:
        decrement_weak_cnt(p);
        break;
      case RetireType::dispose:
        dispose(p);
        break;
    }
  }

  // Destroys the object and gives up the strong side's weak reference.
  void dispose(counted_ptr_t p) {
    p->dispose();
    if (p->release_weak_refs(1)) destroy(p);
  }

  void destroy(counted_ptr_t p) { derived().delete_object(p); }

  // Blocks created minus blocks freed, per thread. Element i is written only
  // by thread i and read by any thread; it goes negative on a thread that
  // frees more blocks than it created.
  std::vector<utils::Padded<std::atomic<long>>> num_allocated;

 private:
  Derived& derived() { return *static_cast<Derived*>(this); }

  void add_allocations(long delta) {
    auto& cell = num_allocated[static_cast<std::size_t>(utils::threadID.getTID())];
    cell.store(cell.load(std::memory_order_relaxed) + delta, std::memory_order_seq_cst);
  }
};

}  // namespace orbel::internal
