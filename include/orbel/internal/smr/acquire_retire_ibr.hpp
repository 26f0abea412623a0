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
class acquire_retire_ibr
    : public memory_manager_base<T, acquire_retire_ibr<T, epoch_frequency, eject_delay>> {
  using base = memory_manager_base<T, acquire_retire_ibr<T, epoch_frequency, eject_delay>>;

 public:
  using counted_ptr_t = typename base::counted_ptr_t;
  using epoch_type = epoch_tracker::epoch_type;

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

  struct RetiredObj {
    counted_ptr_t obj;
    uint64_t birthTS;
    uint64_t retireTS;
    RetireType type;
  };

  explicit acquire_retire_ibr(size_t num_threads)
      : base(num_threads),
        num_threads(num_threads),
        announcement_slots(num_threads),
        in_progress(num_threads),
        deferred_destructs(num_threads),
        eject_work(num_threads),
        epoch_work(num_threads) {
    check_capacity(num_threads);
  }

  acquire_retire_ibr(const acquire_retire_ibr&) = delete;
  acquire_retire_ibr& operator=(const acquire_retire_ibr&) = delete;

  // Runs at exit, when no other thread uses the manager: carries out every
  // queued operation, reserved or not, including those the drain retires.
  ~acquire_retire_ibr() {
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

  static acquire_retire_ibr& instance() {
    static acquire_retire_ibr ar(utils::num_threads());
    return ar;
  }

  // The counted object and its birth epoch.
  static constexpr std::size_t block_bytes() { return sizeof(stamped_counted_object); }

  template <typename... Args>
  counted_ptr_t create_object(Args&&... args) {
    this->increment_allocations();
    work_toward_advancing_epoch(1);
    // Read before the block can be published: every reader that finds the
    // block reads the epoch later, so its reservation end is at least this.
    auto birth = epoch_tracker::instance().get_current_epoch();
    return new stamped_counted_object(birth, std::forward<Args>(args)...);
  }

  void delete_object(counted_ptr_t p) {
    delete static_cast<stamped_counted_object*>(p);
    this->decrement_allocations();
  }

  static uint64_t get_birth_timestamp(counted_ptr_t p) {
    return static_cast<stamped_counted_object*>(p)->birthTS;
  }

  template <typename U>
  acquired_pointer<U> acquire(const std::atomic<U>* p) {
    return protect_snapshot(p);
  }

  template <typename U>
  acquired_pointer<U> reserve(U ptr) {
    return acquired_pointer<U>(ptr);
  }

  template <typename U>
  acquired_pointer<U> reserve_nothing() {
    return acquired_pointer<U>();
  }

  // Reads *p and makes sure the reservation's end covers the value read:
  // the loop ends when the global epoch read after the pointer equals the end
  // published before it, so the block, linked when read, was born no later.
  template <typename U>
  acquired_pointer<U> protect_snapshot(const std::atomic<U>* p) {
    auto id = utils::threadID.getTID();
    auto& slot = announcement_slots[id].endTS_ann;
    // Own slot: only this thread writes it, a relaxed load sees its own value.
    uint64_t p_epoch = slot.load(std::memory_order_relaxed);
    U result;
    while (true) {
      result = load_location(p);
      uint64_t curTS = epoch_tracker::instance().get_current_epoch();
      if (curTS == p_epoch) break;
      // A locked exchange: the new end is globally visible before the
      // pointer is read again, so a pass that misses it runs before that
      // read, hence before the unlink of anything the read can return.
      slot.exchange(curTS, std::memory_order_seq_cst);
      p_epoch = curTS;
    }
    counted_ptr_t block = address_of(result);
    if (block != nullptr && block->get_use_count() == 0) return acquired_pointer<U>();
    return acquired_pointer<U>(result);
  }

  void retire(counted_ptr_t p, RetireType type) {
    auto id = utils::threadID.getTID();
    deferred_destructs[id].push_back(
        RetiredObj{p, get_birth_timestamp(p), epoch_tracker::instance().get_current_epoch(), type});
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
          "Error: acquire_retire_ibr built for " + std::to_string(num_threads) +
          " threads, fewer than the library's capacity of " + std::to_string(utils::num_threads()));
    }
  }

  // Reads a shared location. Sequentially consistent, like the exchange that
  // raised the reservation end before it and the unlinking exchanges of the
  // writers: a scan that misses the new end is ordered before the read.
  template <typename U>
  static U load_location(const std::atomic<U>* p) {
    return p->load(std::memory_order_seq_cst);
  }

  // One pass over thread id's queue; returns the number of entries ejected.
  size_t run_pass(size_t id) {
    in_progress[id].b = true;
    std::vector<RetiredObj> deferred = std::move(deferred_destructs[id]);
    deferred_destructs[id].clear();  // a moved-from vector is valid but unspecified
    std::vector<std::pair<uint64_t, uint64_t>> announced;
    announced.reserve(num_threads);
    epoch_tracker::instance().scan_announced_epochs([&](size_t index, uint64_t startTS) {
      uint64_t endTS = announcement_slots[index].endTS_ann.load(std::memory_order_seq_cst);
      // An end below the start is left from an earlier section: the thread
      // has read nothing since it entered, so it reserves nothing.
      if (endTS >= startTS) announced.emplace_back(startTS, endTS);
    });
    // Filter in retirement order, keeping the order of what stays. What the
    // ejects retire goes to deferred_destructs[id] meanwhile, ahead of the
    // entries kept here.
    size_t kept = 0;
    for (const RetiredObj& r : deferred) {
      if (overlaps_any(announced, r))
        deferred[kept++] = r;
      else
        this->eject(r.obj, r.type);
    }
    deferred_destructs[id].insert(deferred_destructs[id].end(), deferred.begin(),
                                  deferred.begin() + kept);
    in_progress[id].b = false;
    return deferred.size() - kept;
  }

  // The block's lifetime [birthTS, retireTS] meets some reserved interval.
  static bool overlaps_any(const std::vector<std::pair<uint64_t, uint64_t>>& announced,
                           const RetiredObj& r) {
    for (const auto& [startTS, endTS] : announced)
      if (startTS <= r.retireTS && r.birthTS <= endTS) return true;
    return false;
  }

  // Per-thread vectors, one element per thread index. announcement_slots[i]
  // is written by thread i and read by every passing thread; every other
  // element i is written and read only by thread i (and by the destructor,
  // which runs when no other thread uses the manager).
  size_t num_threads;
  std::vector<LocalSlot> announcement_slots;
  std::vector<AlignedBool> in_progress;                       // inside a pass: retire only queues
  std::vector<AlignedVector<RetiredObj>> deferred_destructs;  // queued, in retirement order
  std::vector<AlignedInt> eject_work;                         // retirements since the last pass
  std::vector<AlignedInt> epoch_work;                         // allocations since the last advance
};

}  // namespace internal
}  // namespace orbel
