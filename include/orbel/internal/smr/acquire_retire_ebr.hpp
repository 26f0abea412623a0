#pragma once
// Epoch-based acquire-retire: deferred decrements held back by epochs.
//
// Algorithm: every data-structure operation runs inside an `epoch_guard`,
// which announces the global epoch read on entry (epoch_tracker.hpp). Reading
// a pointer announces nothing. A deferred operation is stamped with the global
// epoch at retirement and carried out once every thread inside a critical
// section announced a later epoch. Only allocations advance the epoch: each
// thread adds 1 per `epoch_frequency` x n of its own allocations.
// Reader safety: a reader that can still hold a block read it before the
// unlink that preceded the retirement, so it entered at an epoch no later than
// the stamp and stays announced until it leaves.
// Memory held back: everything retired since the oldest open critical section
// began, plus up to max(30, `eject_delay` x n) operations per thread not yet
// looked at. A thread that stays inside for long, or an epoch that stops
// moving because nothing is allocated, holds back everything retired since;
// that is when this scheme does badly.
// Chains of dead nodes (memory_manager_base.hpp) are not bounded here: what
// a pass's ejects retire (the counts a destroyed node's locations held) is
// stamped with the current epoch, which the passing thread's own section
// holds, so the next link of a chain waits for a later pass after the
// thread has left and the epoch has moved: one link per such pass. Stamping
// it with the stamp of the entry that destroyed the node would not be safe:
// a reader holding a counted pointer to the node may have read the node's
// location inside a section opened after that stamp and dropped its count
// since, at once, with no stamp of its own. A pass does run another round
// when its ejects may free more, which frees a whole chain when no thread
// is inside (a writer outside any guard, release(), the drain), and a
// thread that is alone inside moves the epoch on and runs its next pass at
// its next retirement, so that on one thread a chain loses a link per
// operation (run_pass).
// Cost of a pass: the scan plus the entries it frees (see kHeldSuffix).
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

// A deferred operation of the epoch manager, stamped with the global epoch
// read at retirement.
template <typename T>
struct epoch_retired {
  counted_object<T>* obj;
  uint64_t retireTS;
  RetireType type;
};

// Template defaults: fwd_decl.hpp.
template <typename T, size_t epoch_frequency, size_t eject_delay>
class acquire_retire_ebr
    : public deferred_queue_manager<T, acquire_retire_ebr<T, epoch_frequency, eject_delay>,
                                    epoch_retired<T>>,
      public section_protected_reads<T> {
  using base = deferred_queue_manager<T, acquire_retire_ebr<T, epoch_frequency, eject_delay>,
                                      epoch_retired<T>>;
  friend base;

 public:
  using counted_ptr_t = typename base::counted_ptr_t;
  using epoch_type = epoch_tracker::epoch_type;
  using RetiredObj = epoch_retired<T>;
  // Every protecting read must happen inside one.
  using guard_type = epoch_guard;
  static constexpr const char* manager_name = "acquire_retire_ebr";

  // Readers are protected by the critical section, so an acquired pointer is
  // just the value read (section_protected_reads).
  template <typename U>
  using acquired_pointer = basic_acquired_pointer<U>;

  explicit acquire_retire_ebr(size_t num_threads)
      : base(num_threads, std::max<size_t>(30, eject_delay * num_threads)),
        num_threads(num_threads),
        advance(num_threads, epoch_frequency) {}

  acquire_retire_ebr(const acquire_retire_ebr&) = delete;
  acquire_retire_ebr& operator=(const acquire_retire_ebr&) = delete;

  // Runs when no other thread uses the manager: carries out every queued
  // operation, held back or not, including those the drain itself retires.
  ~acquire_retire_ebr() { this->drain_queued(); }

  // Each allocation counts toward the next advance of the global epoch.
  void on_create() { advance.count_allocation(this->tid()); }

  void retire(counted_ptr_t p, RetireType type) {
    this->enqueue(RetiredObj{p, epoch_tracker::instance().get_current_epoch(), type});
  }

  void work_toward_advancing_epoch(size_t work) {
    for (size_t i = 0; i < work; i++) advance.count_allocation(this->tid());
  }

  // The thread capacity the manager was built for.
  const size_t num_threads;

 private:
  // What the readers hold now, for one pass: every operation stamped at or
  // after the oldest epoch announced by a thread inside a critical section.
  auto protections() {
    const epoch_type min_epoch = epoch_tracker::instance().get_min_announced_epoch();
    return [min_epoch](const RetiredObj& r) { return r.retireTS >= min_epoch; };
  }

  // A thread stamps its retirements with a global epoch that only grows, and
  // the queue is kept in retirement order, so its stamps never decrease
  // along it: the entries a pass holds back are a suffix, and the pass stops
  // at the first of them. Its cost is then the scan plus what it frees,
  // however much a reader that stays inside holds back (a pass that copied
  // the held entries on every pass would make N retirements under a stalled
  // reader cost N^2 / threshold).
  static constexpr bool kRetirementOrder = true;
  static constexpr bool kHeldSuffix = true;

  // What a pass's ejects retired is stamped with the current epoch, held by
  // the passing thread's own section. When no other thread is inside, the
  // epoch is moved on (as an allocation would move it) so that the thread's
  // next section enters later than those stamps, and its next retirement's
  // pass can eject them (run_pass).
  bool move_epoch_on_if_alone() {
    return epoch_tracker::instance().advance_if_alone_inside(this->tid());
  }

  epoch_advance advance;
};

}  // namespace internal
}  // namespace orbel
