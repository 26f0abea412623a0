#pragma once
// Hyaline acquire-retire: deferred decrements handed over in batches to the
// threads inside critical sections.
//
// Algorithm: every data-structure operation runs inside a `hyaline_guard`
// (hyaline_tracker.hpp); reading a pointer announces nothing. A thread queues
// its deferred operations into a local batch. Once the batch holds more than
// `batch_size` x n operations it is handed over: one node goes onto the
// reservation list of every thread inside a critical section, and the batch
// counts those attachments. Each such thread drops its reference when it
// leaves; the last one to drop carries out every operation of the batch.
// Reader safety: a thread that can still hold a block read it before the
// unlink that preceded the retirement, so it was inside when the batch was
// handed over, got a node, and the batch waits for it to leave.
// Memory held back: up to `batch_size` x n + 1 queued operations per thread,
// plus every handed-over batch that some thread entered before the hand-over
// and has not left. A thread that stays inside holds every batch handed over
// meanwhile; leaving a section costs one fetch-sub per batch attached to it.
// Chains of dead nodes (memory_manager_base.hpp): what a batch's ejections
// retire goes into a new batch, which must wait for the threads inside at
// its own hand-over, so with other threads inside a chain loses one link
// per batch lifetime, without bound. A thread alone, whose batch is freed
// as it leaves, hands over at once what that freeing retired when it may
// free more (retire), so on one thread a chain loses a link per operation;
// with no thread inside, release() frees a whole chain the same way.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "orbel/internal/counted_object.hpp"
#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/hyaline_tracker.hpp"
#include "orbel/internal/marked_ptr.hpp"
#include "orbel/internal/memory_manager_base.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel {
namespace internal {

// Template defaults: fwd_decl.hpp.
template <typename T, size_t batch_size>
class acquire_retire_hyaline : public memory_manager_base<T, acquire_retire_hyaline<T, batch_size>>,
                               public section_protected_reads<T> {
  using base = memory_manager_base<T, acquire_retire_hyaline<T, batch_size>>;
  using Node = hyaline_tracker::Node;
  using Batch = hyaline_tracker::Batch;

  static_assert(static_cast<int>(RetireType::decrement_strong_count) == 0 &&
                    static_cast<int>(RetireType::decrement_weak_count) == 1 &&
                    static_cast<int>(RetireType::dispose) == 2,
                "the ejection table is indexed by RetireType");
  static_assert(batch_size >= 1, "a batch must outnumber the thread indices it is handed to");

 public:
  using counted_ptr_t = typename base::counted_ptr_t;
  // Every protecting read must happen inside one.
  using guard_type = hyaline_guard;
  static constexpr const char* manager_name = "acquire_retire_hyaline";

  template <typename U>
  using acquired_pointer = basic_acquired_pointer<U>;

  explicit acquire_retire_hyaline(size_t num_threads)
      : base(num_threads),
        num_threads(num_threads),
        local_batch(num_threads),
        ejections{
            // strong_eject, weak_eject and dispose_eject, indexed by RetireType
            [this](void* p) { eject_from_batch(p, RetireType::decrement_strong_count); },
            [this](void* p) { eject_from_batch(p, RetireType::decrement_weak_count); },
            [this](void* p) { eject_from_batch(p, RetireType::dispose); },
        },
        in_progress(num_threads),
        ejecting(num_threads),
        hand_over_threshold(batch_size * num_threads) {
    // Creates the shared tracker before this manager hands it anything. A
    // hand-over gives one node to each of the tracker's thread indices, which
    // are no more than this manager's, so the REFS node is never among them.
    hyaline_tracker::instance();
  }

  acquire_retire_hyaline(const acquire_retire_hyaline&) = delete;
  acquire_retire_hyaline& operator=(const acquire_retire_hyaline&) = delete;

  // Runs when no other thread uses the manager: carries out every operation
  // still in an open batch. Batches already handed over belong to the
  // threads they were attached to.
  ~acquire_retire_hyaline() { drain_queued(); }

  // Queues (p, type) in the calling thread's batch and hands the batch over
  // once it holds more than batch_size x n operations. Each node keeps its own
  // kind, so one batch may mix strong, weak and dispose operations.
  void retire(counted_ptr_t p, RetireType type) {
    // Checked here rather than at class scope: the manager is named by the
    // pointer types inside T's own definition, while T is incomplete.
    static_assert(alignof(counted_object<T>) > hyaline_tracker::kind_mask,
                  "blocks must leave two low address bits for the operation kind");
    if (p == nullptr) return;
    auto id = utils::threadID.getTID();
    Batch& b = local_batch[id];
    Node* node = new Node(hyaline_tracker::tag(p, static_cast<unsigned>(type)));
    if (b.first == nullptr) {
      b.refs = node;
      node->make_refs(hyaline_tracker::REFC_PROTECT, ejections);
    } else {
      node->blink = b.refs;
      node->bnext = b.first;
    }
    b.first = node;
    b.counter++;
    if (in_progress[id].b) return;
    // Ejections run by a hand-over (a batch freed at once) retire into the
    // emptied batch; the loop sends it too if it is over the threshold again.
    if (b.counter > hand_over_threshold) [[unlikely]] {
      hand_over_while_above(id, b, hand_over_threshold);
      return;
    }
    // A batch freed as its thread left gave up the last count of a chain's
    // next link (a destroyed node's location): alone and outside, the thread
    // hands its batch over now, which frees it at once and goes on down the
    // chain iteratively, rather than one link per batch_size x n
    // retirements.
    if (ejecting[id].b && base::may_free_at_once(p, type)) [[unlikely]] {
      auto& tracker = hyaline_tracker::instance();
      if (!tracker.in_critical_section() && !tracker.others_inside(static_cast<size_t>(id)))
        hand_over_while_above(id, b, 0);
    }
  }

  // Hands the calling thread's open batch over whatever its size, and again
  // while what that frees at once refills it: with no thread inside, this
  // carries out everything the thread has queued. Does nothing while the
  // thread hands over or drains. Used by a thread that wants its queue
  // flushed, such as a test once its readers are done.
  void release() {
    auto id = utils::threadID.getTID();
    if (!in_progress[id].b) hand_over_while_above(id, local_batch[id], 0);
  }

  // Carries out every operation in every thread's open batch, newest first,
  // including those the drain retires into a batch meanwhile, ignoring the
  // critical sections; returns whether there was anything. For the
  // destructor and the exit drain, when no other thread uses the manager.
  bool drain_queued() {
    for (auto& flag : in_progress) flag.b = true;  // what the ejections retire only queues
    bool any = false;
    bool again = true;
    while (again) {
      again = false;
      for (auto& b : local_batch) {
        if (b.first == nullptr) continue;
        Batch full = b;
        b.first = nullptr;
        b.counter = 0;
        hyaline_tracker::run_batch(full.first, full.refs, ejections);
        any = again = true;
      }
    }
    for (auto& flag : in_progress) flag.b = false;
    return any;
  }

  // In the child of a fork, for the index of a thread that does not exist
  // there: its open batch stays for the index's next owner, unless the fork
  // stopped the thread inside a hand-over or an ejection of a freed batch;
  // the index must then stay taken.
  bool reset_after_fork(std::size_t i) { return !in_progress[i].b && !ejecting[i].b; }

  // After the exit drain: every later retirement is handed over at once
  // (and, with no thread inside, freed at once).
  void settle() { hand_over_threshold = 0; }

 private:
  // Hands the open batch over while it holds more than `threshold`
  // operations. A batch too small for a hand-over (it must outnumber the
  // thread indices) is first padded with empty nodes.
  void hand_over_while_above(int id, Batch& b, size_t threshold) {
    while (b.first != nullptr && b.counter > threshold) {
      while (b.counter <= num_threads) {
        Node* pad = new Node(nullptr);
        pad->blink = b.refs;
        pad->bnext = b.first;
        b.first = pad;
        b.counter++;
      }
      hand_over(id, b);
    }
  }

  // Empties the thread's batch and hands its contents over. Whatever the
  // ejections run meanwhile retire only queues, into the emptied batch.
  void hand_over(int id, Batch& b) {
    Batch full = b;
    b.first = nullptr;
    b.counter = 0;
    in_progress[id].b = true;
    hyaline_tracker::instance().add_batch(full);
    in_progress[id].b = false;
  }

  // An ejection of a freed batch, marked for retire (see there). ejecting[i]
  // is written and read only by thread i.
  void eject_from_batch(void* p, RetireType type) {
    auto id = utils::threadID.getTID();
    const bool outer = ejecting[id].b;
    ejecting[id].b = true;
    this->eject(static_cast<counted_ptr_t>(p), type);
    ejecting[id].b = outer;
  }

  size_t num_threads;
  // local_batch[i] and in_progress[i]: written and read only by thread i (and
  // by the drain, which runs when no other thread uses the manager).
  std::vector<Batch> local_batch;
  // The ejections a batch of this manager runs, indexed by RetireType; a
  // batch's REFS node points here, so one reservation list can hold batches
  // of several managers.
  const hyaline_tracker::eject_function ejections[3];
  std::vector<AlignedBool> in_progress;  // handing over or draining: retire only queues
  std::vector<AlignedBool> ejecting;     // inside an ejection of a freed batch
  size_t hand_over_threshold;            // batch_size x num_threads; 0 once settled
};

}  // namespace internal
}  // namespace orbel
