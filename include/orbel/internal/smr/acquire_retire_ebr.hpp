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

// Template defaults: fwd_decl.hpp.
template <typename T, size_t epoch_frequency, size_t eject_delay>
class acquire_retire_ebr
    : public memory_manager_base<T, acquire_retire_ebr<T, epoch_frequency, eject_delay>> {
  using base = memory_manager_base<T, acquire_retire_ebr<T, epoch_frequency, eject_delay>>;

 public:
  using counted_ptr_t = typename base::counted_ptr_t;
  using epoch_type = epoch_tracker::epoch_type;

  // Readers are protected by the critical section, so an acquired pointer is
  // just the value read.
  template <typename U>
  using acquired_pointer = basic_acquired_pointer<U>;

  struct RetiredObj {
    counted_ptr_t obj;
    uint64_t retireTS;  // global epoch read at retirement
    RetireType type;
  };

  explicit acquire_retire_ebr(size_t num_threads)
      : base(num_threads),
        num_threads(num_threads),
        in_progress(num_threads),
        deferred_destructs(num_threads),
        eject_work(num_threads),
        epoch_work(num_threads) {
    check_capacity(num_threads);
  }

  acquire_retire_ebr(const acquire_retire_ebr&) = delete;
  acquire_retire_ebr& operator=(const acquire_retire_ebr&) = delete;

  // Runs at exit, when no other thread uses the manager: carries out every
  // queued operation, held back or not, including those the drain itself
  // retires.
  ~acquire_retire_ebr() {
    for (auto& f : in_progress) f.b = true;  // retirements now only queue
    std::vector<RetiredObj> all;
    while (true) {
      all.clear();
      for (auto& list : deferred_destructs) {
        all.insert(all.end(), list.begin(), list.end());
        list.clear();
      }
      if (all.empty()) break;
      for (const RetiredObj& r : all) this->eject(r.obj, r.type);
    }
  }

  static acquire_retire_ebr& instance() {
    static acquire_retire_ebr ar(utils::num_threads());
    return ar;
  }

  template <typename... Args>
  counted_ptr_t create_object(Args&&... args) {
    this->increment_allocations();
    work_toward_advancing_epoch(1);
    return new counted_object<T>(std::forward<Args>(args)...);
  }

  void delete_object(counted_ptr_t p) {
    delete p;
    this->decrement_allocations();
  }

  template <typename U>
  acquired_pointer<U> acquire(const std::atomic<U>* p) {
    return acquired_pointer<U>(load_location(p));
  }

  template <typename U>
  acquired_pointer<U> reserve(U ptr) {
    return acquired_pointer<U>(ptr);
  }

  template <typename U>
  acquired_pointer<U> reserve_nothing() {
    return acquired_pointer<U>();
  }

  // A snapshot of a block whose strong count already reached its permanent
  // zero would outlive the object: such a read comes back as a plain null.
  template <typename U>
  acquired_pointer<U> protect_snapshot(const std::atomic<U>* p) {
    U ptr = load_location(p);
    counted_ptr_t block = address_of(ptr);
    if (block != nullptr && block->get_use_count() == 0) return acquired_pointer<U>();
    return acquired_pointer<U>(ptr);
  }

  void retire(counted_ptr_t p, RetireType type) {
    auto id = utils::threadID.getTID();
    deferred_destructs[id].push_back(
        RetiredObj{p, epoch_tracker::instance().get_current_epoch(), type});
    work_toward_ejects(1);
  }

  void work_toward_advancing_epoch(size_t work) {
    auto id = utils::threadID.getTID();
    epoch_work[id].x += static_cast<unsigned int>(work);
    if (epoch_work[id].x >= epoch_frequency * num_threads) {
      epoch_work[id].x = 0;
      epoch_tracker::instance().advance_global_epoch();
    }
  }

  void work_toward_ejects(size_t work) {
    auto id = utils::threadID.getTID();
    eject_work[id].x += static_cast<unsigned int>(work);
    const size_t threshold = std::max<size_t>(30, eject_delay * num_threads);
    while (!in_progress[id].b && eject_work[id].x >= threshold) {
      eject_work[id].x = 0;
      if (deferred_destructs[id].empty()) return;
      run_pass(static_cast<size_t>(id));
    }
  }

  // Carries out what the calling thread's queue holds, as far as the readers
  // allow: passes regardless of the threshold until the queue is empty or a
  // pass ejects nothing (what is left is still held). Does nothing inside a
  // pass. Used by a thread that wants its queue flushed, such as a test once
  // its readers are done.
  void release() {
    auto id = utils::threadID.getTID();
    while (!in_progress[id].b && !deferred_destructs[id].empty()) {
      eject_work[id].x = 0;
      if (run_pass(static_cast<size_t>(id)) == 0) break;
    }
  }

 private:
  // Every thread index the library hands out must have its cell here; a
  // manager built for fewer would index past its tables.
  static void check_capacity(size_t num_threads) {
    if (num_threads < utils::num_threads()) {
      utils::detail::fatal_error(
          "Error: acquire_retire_ebr built for " + std::to_string(num_threads) +
          " threads, fewer than the library's capacity of " + std::to_string(utils::num_threads()));
    }
  }

  // Reads a shared location. Sequentially consistent, like the entry
  // announcement before it and the unlinking exchanges of the writers: a
  // scan that misses this thread's announcement is ordered before the read,
  // so the read cannot return a block whose unlink preceded that scan.
  template <typename U>
  static U load_location(const std::atomic<U>* p) {
    return p->load(std::memory_order_seq_cst);
  }

  // One pass over thread id's queue; returns the number of entries ejected.
  size_t run_pass(size_t id) {
    in_progress[id].b = true;
    std::vector<RetiredObj> deferred = std::move(deferred_destructs[id]);
    deferred_destructs[id].clear();  // a moved-from vector is valid but unspecified
    epoch_type min_epoch = epoch_tracker::instance().get_min_announced_epoch();
    // Filter in retirement order, keeping the order of what stays. What the
    // ejects retire goes to deferred_destructs[id] meanwhile, ahead of the
    // entries kept here.
    size_t kept = 0;
    for (const RetiredObj& r : deferred) {
      if (r.retireTS < min_epoch)
        this->eject(r.obj, r.type);
      else
        deferred[kept++] = r;
    }
    deferred_destructs[id].insert(deferred_destructs[id].end(), deferred.begin(),
                                  deferred.begin() + kept);
    in_progress[id].b = false;
    return deferred.size() - kept;
  }

  // All vectors below have one element per thread index; element i is
  // written and read only by thread i (and by the destructor, which runs when
  // no other thread uses the manager).
  size_t num_threads;
  std::vector<AlignedBool> in_progress;                       // inside a pass: retire only queues
  std::vector<AlignedVector<RetiredObj>> deferred_destructs;  // queued, in retirement order
  std::vector<AlignedInt> eject_work;                         // retirements since the last pass
  std::vector<AlignedInt> epoch_work;                         // allocations since the last advance
};

}  // namespace internal
}  // namespace orbel
