#pragma once
// Interval-based acquire-retire: deferred decrements held back by reserved
// intervals of epochs.
//
// Algorithm: every block records its birth epoch; every deferred operation
// records the block's birth epoch and its own retirement epoch. A thread inside
// an `epoch_guard` reserves the interval from the epoch it announced on entry
// (epoch_tracker.hpp) to the epoch it last published in its slot, which each
// protected read raises to the current global epoch. An operation is carried
// out once no reserved interval overlaps the block's lifetime [birth, retire].
// Reader safety: a reader holding a block read it while it was linked, so the
// block was born no later than the reader's published end and retired no
// earlier than the reader's entry: the intervals overlap until it leaves.
// Memory held back: only blocks alive during some open reservation, plus up to
// max(30, `eject_delay` x n) operations per thread not yet looked at; a long
// critical section holds back only what it could have read, unless it keeps
// reading, which keeps raising its end. Reads pay an extra epoch load and, when
// the epoch moved, an exchange; an epoch that stops moving degenerates to EBR.
// Chains of dead nodes are not bounded, for the reason the epoch manager
// gives (acquire_retire_ebr.hpp): what a pass's ejects retire is stamped
// with the current epoch, inside the passing thread's own reservation; as
// there, a thread alone inside moves the epoch on and passes again at its
// next retirement.
//
// Memory orders, numbered; each names its partner (the E sites are in
// epoch_tracker.hpp):
//   [ai:I1] own reservation end: relaxed load by its owner
//   [ai:I2] raising the end: seq_cst exchange, before the next read of a
//           location (protect_snapshot) or the publication of a reserved
//           block (reserve)
//   [ai:I3] a pass: the scan (ep:E4), then seq_cst loads of every end
// A reader is safe by (ai:I2) against (ai:I3) as (ep:E1) against (ep:E4): an end that a
// pass misses was raised after the pass in the total order, so after the
// unlink of every block the pass may free; the reads it covers return later
// blocks only.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/epoch_tracker.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/memory_manager_base.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel {
namespace internal {

// A deferred operation of the interval manager: the block's lifetime, from
// its birth epoch to the global epoch read at retirement.
template <typename T>
struct interval_retired {
  counted_object<T>* obj;
  uint64_t birthTS;
  uint64_t retireTS;
  RetireType type;
};

// Template defaults: fwd_decl.hpp.
template <typename T, size_t epoch_frequency, size_t eject_delay>
class acquire_retire_ibr
    : public deferred_queue_manager<T, acquire_retire_ibr<T, epoch_frequency, eject_delay>,
                                    interval_retired<T>>,
      public section_protected_reads<T> {
  using reads = section_protected_reads<T>;
  using base = deferred_queue_manager<T, acquire_retire_ibr<T, epoch_frequency, eject_delay>,
                                      interval_retired<T>>;
  friend base;

 public:
  using counted_ptr_t = typename base::counted_ptr_t;
  using epoch_type = epoch_tracker::epoch_type;
  using RetiredObj = interval_retired<T>;
  // Every protecting read must happen inside one; its entry epoch is the
  // start of the thread's reserved interval.
  using guard_type = epoch_guard;
  static constexpr const char* manager_name = "acquire_retire_ibr";

  template <typename U>
  using acquired_pointer = basic_acquired_pointer<U>;

  // Every block of this manager: a counted object plus its birth epoch. It is
  // handed around as a counted_object<T>* to the same address.
  struct stamped_counted_object : counted_object<T> {
    uint64_t birthTS;
    template <typename... Args>
    explicit stamped_counted_object(uint64_t birth, Args&&... args)
        : counted_object<T>(std::forward<Args>(args)...), birthTS(birth) {}
  };

  // The end of a thread's reserved interval. Written only by its thread,
  // read by every thread that runs a pass.
  struct alignas(64) LocalSlot {
    std::atomic<uint64_t> endTS_ann{0};
  };

  explicit acquire_retire_ibr(size_t num_threads)
      : base(num_threads, std::max<size_t>(30, eject_delay * num_threads)),
        num_threads(num_threads),
        announcement_slots(num_threads),
        advance(num_threads, epoch_frequency) {}

  acquire_retire_ibr(const acquire_retire_ibr&) = delete;
  acquire_retire_ibr& operator=(const acquire_retire_ibr&) = delete;

  // Runs when no other thread uses the manager: carries out every queued
  // operation, reserved or not, including those the drain retires.
  ~acquire_retire_ibr() { this->drain_queued(); }

  // Each allocation counts toward the next advance of the global epoch.
  void on_create() { advance.count_allocation(this->tid()); }

  // The counted object and its birth epoch.
  static constexpr std::size_t block_bytes() { return sizeof(stamped_counted_object); }

  // The birth epoch is read after the allocation counted toward the advance
  // and before the block can be published: every reader that finds the block
  // reads the epoch later, so its reservation end is at least this.
  template <typename... Args>
  counted_ptr_t new_block(Args&&... args) {
    auto birth = epoch_tracker::instance().get_current_epoch();
    return new stamped_counted_object(birth, std::forward<Args>(args)...);
  }
  void delete_block(counted_ptr_t p) { delete static_cast<stamped_counted_object*>(p); }

  static uint64_t get_birth_timestamp(counted_ptr_t p) {
    return static_cast<stamped_counted_object*>(p)->birthTS;
  }

  template <typename U>
  acquired_pointer<U> acquire(const std::atomic<U>* p) {
    return protect_snapshot(p);
  }

  // Protects a pointer the caller already holds safely, such as the desired
  // value of a compare-and-swap, whose location count is taken only after
  // the swap: the reservation end is raised to the current epoch, which is
  // at least the block's birth, so a pass that sees the location's count of
  // it given up in between still finds the block inside this thread's
  // interval. Without it, a block born after the thread's last protected
  // read would not be covered.
  template <typename U>
  acquired_pointer<U> reserve(U ptr) {
    raise_reservation_end(this->tid());
    return acquired_pointer<U>(ptr);
  }

  // Reads *p and makes sure the reservation's end covers the value read:
  // the read stands once the global epoch read after the pointer equals the
  // end published before it, so the block, linked when read, was born no
  // later. That is the common case (the epoch moves once per 40 x n
  // allocations), so it is inlined and the raising loop is not.
  template <typename U>
  ORBEL_HOT acquired_pointer<U> protect_snapshot(const std::atomic<U>* p) {
    auto& slot = announcement_slots[this->tid()].endTS_ann;
    // (ai:I1) Own slot: only this thread writes it, a relaxed load sees its own
    // last value. Pairs with nothing.
    const uint64_t p_epoch = slot.load(std::memory_order_relaxed);
    U result = reads::load_location(p);
    if (epoch_tracker::instance().get_current_epoch() != p_epoch) [[unlikely]]
      result = read_raising_end(p, slot);
    return acquired_pointer<U>(reads::unless_dead(result));
  }

  void retire(counted_ptr_t p, RetireType type) {
    this->enqueue(
        RetiredObj{p, get_birth_timestamp(p), epoch_tracker::instance().get_current_epoch(), type});
  }

  // As for the epoch manager: alone inside, the thread moves the epoch on so
  // that its next section's reservation starts after the stamps its pass
  // retired, and passes again at its next retirement (run_pass).
  bool move_epoch_on_if_alone() {
    return epoch_tracker::instance().advance_if_alone_inside(this->tid());
  }

  void work_toward_advancing_epoch(size_t work) {
    for (size_t i = 0; i < work; i++) advance.count_allocation(this->tid());
  }

  // The thread capacity the manager was built for.
  const size_t num_threads;
  // announcement_slots[i] is written by thread i and read by every passing
  // thread.
  std::vector<LocalSlot> announcement_slots;

 private:
  // Raises thread id's reservation end to the current epoch. (ai:I2) The
  // exchange is sequentially consistent, like the one in protect_snapshot: it
  // is ordered before whatever the caller publishes next (the
  // compare-and-swap of a reserved desired value), so a pass (ai:I3) that runs
  // after a later unlink of that value sees the new end.
  void raise_reservation_end(size_t id) {
    auto& slot = announcement_slots[id].endTS_ann;
    const uint64_t curTS = epoch_tracker::instance().get_current_epoch();
    // (ai:I1) Own slot, relaxed: see protect_snapshot.
    if (slot.load(std::memory_order_relaxed) != curTS)
      slot.exchange(curTS, std::memory_order_seq_cst);
  }

  // What the readers hold now, for one pass: the reserved interval of every
  // thread inside a critical section. An end below the start is left from
  // an earlier section: the thread has read nothing since it entered, so it
  // reserves nothing. An operation stays queued while the block's lifetime
  // [birthTS, retireTS] meets some reserved interval.
  auto protections() {
    std::vector<std::pair<uint64_t, uint64_t>> announced;
    announced.reserve(num_threads);
    // (ai:I3) The scan's fence (ep:E4), then a seq_cst load of each end, paired
    // with (ai:I2).
    epoch_tracker::instance().scan_announced_epochs([&](size_t index, uint64_t startTS) {
      uint64_t endTS = announcement_slots[index].endTS_ann.load(std::memory_order_seq_cst);
      if (endTS >= startTS) announced.emplace_back(startTS, endTS);
    });
    return [announced = std::move(announced)](const RetiredObj& r) {
      for (const auto& [startTS, endTS] : announced)
        if (startTS <= r.retireTS && r.birthTS <= endTS) return true;
      return false;
    };
  }

  // The epoch moved since the thread's end was last raised: raise it and
  // read *p again, until the epoch read after the pointer equals the end.
  template <typename U>
  [[gnu::noinline]] U read_raising_end(const std::atomic<U>* p, std::atomic<uint64_t>& slot) {
    while (true) {
      const uint64_t curTS = epoch_tracker::instance().get_current_epoch();
      // (ai:I2) A locked exchange, paired with (ai:I3): the new end is globally
      // visible before the pointer is read again, so a pass that misses it
      // runs before that read, hence before the unlink of anything the read
      // can return.
      slot.exchange(curTS, std::memory_order_seq_cst);
      U result = reads::load_location(p);
      if (epoch_tracker::instance().get_current_epoch() == curTS) return result;
    }
  }

  epoch_advance advance;
};

}  // namespace internal
}  // namespace orbel
