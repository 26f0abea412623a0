#pragma once
// The two pointer policies of the pointer types. A policy fixes the word a
// pointer stores (a plain block pointer, or a marked_ptr) and adds members to
// each pointer class through a nested base class that reaches the derived
// pointer with get_parent().
#include <atomic>
#include <cstdint>

#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/marked_ptr.hpp"

namespace orbel::internal {

struct default_pointer_policy {
  template <typename T>
  using pointer_type = counted_object<T>*;

  template <typename Ptr>
  struct rc_ptr_policy {};
  template <typename Ptr>
  struct arc_ptr_policy {};
  template <typename Ptr>
  struct snapshot_ptr_policy {};
};

// Marks in bits 0-1 of every word, used by the maps and trees to flag nodes
// and edges. Marks never change counts.
template <typename M>
struct marked_ptr_policy {
  template <typename T>
  using pointer_type = marked_ptr<counted_object<T>>;

  // On an rc_ptr's own word (not atomic: an rc_ptr is not shared).
  template <typename Ptr>
  struct rc_ptr_policy {
    void set_mark(std::uintptr_t m) { get_parent().ptr.set_mark(m); }
    std::uintptr_t get_mark() const { return get_parent().ptr.get_mark(); }
    auto get_raw_ptr() const { return get_parent().ptr.get_ptr(); }

   private:
    Ptr& get_parent() { return *static_cast<Ptr*>(this); }
    const Ptr& get_parent() const { return *static_cast<const Ptr*>(this); }
  };

  // On the snapshot's held value; the announcement, which holds the address
  // without marks, is unchanged.
  template <typename Ptr>
  struct snapshot_ptr_policy {
    void set_mark(std::uintptr_t m) { get_parent().acquired_ptr.get().set_mark(m); }
    std::uintptr_t get_mark() const { return get_parent().acquired_ptr.get().get_mark(); }
    auto get_raw_ptr() const { return get_parent().acquired_ptr.get().get_ptr(); }

   private:
    Ptr& get_parent() { return *static_cast<Ptr*>(this); }
    const Ptr& get_parent() const { return *static_cast<const Ptr*>(this); }
  };

  // On the shared word. Every read-modify-write is a seq_cst compare-exchange
  // of the whole word, like every other update of a location.
  template <typename Ptr>
  struct arc_ptr_policy {
    bool get_mark_bit(int bit) const { return load_word().get_mark_bit(bit); }

    // An atomic fetch-or of one mark bit; counts unchanged.
    void set_mark_bit(int bit) {
      auto& word = get_parent().atomic_ptr;
      auto current = word.load(std::memory_order_seq_cst);
      auto desired = current;
      do {
        desired = current;
        desired.set_mark_bit(bit);
      } while (!word.compare_exchange_weak(current, desired, std::memory_order_seq_cst));
    }

    // Replaces the mark of the location if it still holds expected's whole
    // word; counts unchanged. X is an rc_ptr or a snapshot_ptr.
    template <typename X>
    bool compare_and_set_mark(const X& expected, std::uintptr_t mark) {
      auto e = expected.get_counted();
      auto d = e;
      d.set_mark(mark);
      return get_parent().atomic_ptr.compare_exchange_strong(e, d, std::memory_order_seq_cst);
    }

    // Whether the location holds p's whole word, marks included.
    template <typename X>
    bool contains(const X& p) const {
      return load_word() == p.get_counted();
    }

    // Replaces the mark of whatever the location holds.
    void set_mark(std::uintptr_t m) {
      auto& word = get_parent().atomic_ptr;
      auto current = word.load(std::memory_order_seq_cst);
      auto desired = current;
      do {
        desired = current;
        desired.set_mark(m);
      } while (!word.compare_exchange_weak(current, desired, std::memory_order_seq_cst));
    }
    std::uintptr_t get_mark() const { return load_word().get_mark(); }
    // The block address the location holds now; unprotected, for diagnostics.
    auto get_raw_ptr() const { return load_word().get_ptr(); }

   private:
    auto load_word() const { return get_parent().atomic_ptr.load(std::memory_order_seq_cst); }
    Ptr& get_parent() { return *static_cast<Ptr*>(this); }
    const Ptr& get_parent() const { return *static_cast<const Ptr*>(this); }
  };
};

}  // namespace orbel::internal
