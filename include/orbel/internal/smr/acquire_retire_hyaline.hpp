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
class acquire_retire_hyaline
    : public memory_manager_base<T, acquire_retire_hyaline<T, batch_size>> {
  using base = memory_manager_base<T, acquire_retire_hyaline<T, batch_size>>;
  using Node = hyaline_tracker::Node;
  using Batch = hyaline_tracker::Batch;

  // Each node stores its operation's kind next to the block address.
  static_assert(alignof(counted_object<T>) > hyaline_tracker::kind_mask,
                "blocks must leave two low address bits for the operation kind");
  static_assert(static_cast<int>(RetireType::decrement_strong_count) == 0 &&
                    static_cast<int>(RetireType::decrement_weak_count) == 1 &&
                    static_cast<int>(RetireType::dispose) == 2,
                "the ejection table is indexed by RetireType");
  static_assert(batch_size >= 1, "a batch must outnumber the thread indices it is handed to");

 public:
  using counted_ptr_t = typename base::counted_ptr_t;

  template <typename U>
  using acquired_pointer = basic_acquired_pointer<U>;

  explicit acquire_retire_hyaline(size_t num_threads)
      : base(num_threads),
        num_threads(num_threads),
        local_batch(num_threads),
        ejections{
            // strong_eject, weak_eject and dispose_eject, indexed by RetireType
            [this](void* p) {
              this->eject(static_cast<counted_ptr_t>(p), RetireType::decrement_strong_count);
            },
            [this](void* p) {
              this->eject(static_cast<counted_ptr_t>(p), RetireType::decrement_weak_count);
            },
            [this](void* p) { this->eject(static_cast<counted_ptr_t>(p), RetireType::dispose); },
        },
        in_progress(num_threads),
        hand_over_threshold(batch_size * num_threads) {
    check_capacity(num_threads);
    // Creates the shared tracker before this manager hands it anything. A
    // hand-over gives one node to each of the tracker's thread indices, which
    // are no more than this manager's, so the REFS node is never among them.
    hyaline_tracker::instance();
  }

  acquire_retire_hyaline(const acquire_retire_hyaline&) = delete;
  acquire_retire_hyaline& operator=(const acquire_retire_hyaline&) = delete;

  // Runs at exit, when no other thread uses the manager: carries out every
  // operation still in an open batch, newest first, including those the drain
  // retires into the destroying thread's batch. Batches already handed over
  // belong to the threads they were attached to.
  ~acquire_retire_hyaline() {
    auto id = utils::threadID.getTID();
    do {
      for (auto& b : local_batch) {
        while (b.first != nullptr) {
          Node* node = b.first;
          Node* refs = b.refs;
          b.first = nullptr;
          b.counter = 0;
          while (true) {
            Node* older = node == refs ? nullptr : node->bnext;
            in_progress[id].b = true;  // what the ejection retires only queues
            if (void* blk = node->block()) refs->decrement[node->kind()](blk);
            in_progress[id].b = false;
            delete node;
            if (older == nullptr) break;
            node = older;
          }
        }
      }
    } while (local_batch[id].first != nullptr);
  }

  static acquire_retire_hyaline& instance() {
    static acquire_retire_hyaline ar(utils::num_threads());
    return ar;
  }

  template <typename... Args>
  counted_ptr_t create_object(Args&&... args) {
    this->increment_allocations();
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

  // Queues (p, type) in the calling thread's batch and hands the batch over
  // once it holds more than batch_size x n operations. Each node keeps its own
  // kind, so one batch may mix strong, weak and dispose operations.
  void retire(counted_ptr_t p, RetireType type) {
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
    while (b.counter > hand_over_threshold) hand_over(id, b);
  }

  // Hands the calling thread's open batch over whatever its size, and again
  // while what that frees at once refills it: with no thread inside, this
  // carries out everything the thread has queued. A batch too small for a
  // hand-over is first padded with empty nodes, one per missing thread index.
  // Does nothing while the thread hands over or drains. Used by a thread that
  // wants its queue flushed, such as a test once its readers are done.
  void release() {
    auto id = utils::threadID.getTID();
    Batch& b = local_batch[id];
    while (!in_progress[id].b && b.first != nullptr) {
      while (b.counter <= hand_over_threshold) {
        Node* pad = new Node(nullptr);
        pad->blink = b.refs;
        pad->bnext = b.first;
        b.first = pad;
        b.counter++;
      }
      hand_over(id, b);
    }
  }

 private:
  // Every thread index the library hands out must have its cell here; a
  // manager built for fewer would index past its tables.
  static void check_capacity(size_t num_threads) {
    if (num_threads < utils::num_threads()) {
      utils::detail::fatal_error(
          "Error: acquire_retire_hyaline built for " + std::to_string(num_threads) +
          " threads, fewer than the library's capacity of " + std::to_string(utils::num_threads()));
    }
  }

  // Reads a shared location. Sequentially consistent, like the entry exchange
  // before it and the unlinking exchanges of the writers: a hand-over that
  // finds this thread outside is ordered before the read, so the read cannot
  // return a block whose unlink preceded that hand-over.
  template <typename U>
  static U load_location(const std::atomic<U>* p) {
    return p->load(std::memory_order_seq_cst);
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

  size_t num_threads;
  // local_batch[i] and in_progress[i]: written and read only by thread i (and
  // by the destructor, which runs when no other thread uses the manager).
  std::vector<Batch> local_batch;
  // The ejections a batch of this manager runs, indexed by RetireType; a
  // batch's REFS node points here, so one reservation list can hold batches
  // of several managers.
  const hyaline_tracker::eject_function ejections[3];
  std::vector<AlignedBool> in_progress;  // handing over or draining: retire only queues
  const size_t hand_over_threshold;      // batch_size x num_threads
};

}  // namespace internal
}  // namespace orbel
