#pragma once
// Reservation lists of Hyaline reclamation, shared by every Hyaline manager,
// and the guard that data structures open around each operation.
//
// A thread inside a critical section owns a reservation list (`rsrv`); outside
// it the list holds `invptr`. A retiring thread collects its deferred
// operations into a batch of nodes. Handing the batch over attaches one of its
// nodes to the list of every thread that is inside at that moment and sets the
// batch's reference count (kept in its first, "REFS", node) to the number of
// attachments. A thread leaving its section detaches its list and drops one
// reference per node; whoever drops the last one frees the batch, running the
// ejection of every operation in it. Batches of several managers can sit on one
// list: each batch carries a pointer to its own manager's ejection functions.
//
// The tracker is created on first use and never destroyed, so guards and the
// managers' exit drains stay usable whatever the order in which the statics of
// the process are torn down.
//
// Memory orders, numbered; each names its partner. All are seq_cst:
//   [hl:H1] begin_critical_section: exchange of the own list to null (inside)
//   [hl:H2] end_critical_section: exchange of the own list to invptr (outside),
//           detaching what was attached
//   [hl:H3] add_batch: load of each list, then [hl:H4] compare-exchange pushing a
//           node onto a list that is not invptr
//   [hl:H5] add_batch: fetch-add replacing the batch's protection by its count
//   [hl:H6] traverse: fetch-sub dropping one reference
// A reader is safe by (hl:H1) against (hl:H3)/(hl:H4): the retirements of a batch
// follow the unlinks of its blocks, so a thread that (hl:H3) sees outside
// entered (hl:H1) after them and cannot read the blocks; a thread seen inside
// gets a node (hl:H4), which it detaches at (hl:H2) only after its reads. The
// read-modify-write chain (hl:H5)/(hl:H6) on one counter orders every drop before
// the free that the last one runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

#include "orbel/internal/fwd_decl.hpp"
#include "orbel/internal/utils.hpp"

namespace orbel {
namespace internal {

class hyaline_tracker {
 public:
  // The ejection of one kind of deferred operation on a block. A manager keeps
  // one array of them; a batch points at it and each node names its kind.
  using eject_function = std::function<void(void*)>;

  // Kinds are stored in the two low bits of a node's `obj`; blocks are at
  // least 4-byte aligned.
  static constexpr uintptr_t kind_mask = 3;

  // One retired operation, or padding (a null `obj`) that only fills a batch
  // up to the size a hand-over needs. The node's role decides which member of each union
  // is live: the REFS node (a batch's first, oldest node) uses `refc` and
  // `decrement` and is never attached to a list; every other node uses `bnext`
  // and, once attached, `next`.
  struct Node {
    // The block, with the operation's kind in its two low bits.
    void* obj;
    union {
      std::atomic<int64_t> refc;  // REFS node: references still held on the batch
      Node* bnext;                // other nodes: next older node of the batch
    };
    union {
      Node* next;                       // attached node: next node of the list
      const eject_function* decrement;  // REFS node: the manager's ejections, by kind
    };
    // Other nodes: the batch's REFS node. REFS node: the batch's newest node,
    // written at hand-over.
    Node* blink;

    explicit Node(void* o) : obj(o), bnext(nullptr), next(nullptr), blink(nullptr) {}

    // Turns this node into its batch's REFS node.
    void make_refs(int64_t count, const eject_function* ejections) {
      ::new (&refc) std::atomic<int64_t>(count);
      decrement = ejections;
    }

    void* block() const {
      return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(obj) & ~kind_mask);
    }
    unsigned kind() const {
      return static_cast<unsigned>(reinterpret_cast<uintptr_t>(obj) & kind_mask);
    }
  };

  static void* tag(void* block, unsigned kind) {
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(block) | kind);
  }

  // A thread's open batch. Written and read only by its owner thread.
  struct alignas(128) Batch {
    Node* first = nullptr;  // newest node; the batch is empty when null
    Node* refs = nullptr;   // the REFS node (oldest)
    size_t counter = 0;     // nodes in the batch
  };

  // A thread's reservation list. Swapped by its owner on entry and exit,
  // pushed onto by every handing-over thread.
  struct alignas(128) Reservation {
    std::atomic<Node*> list;
    Reservation() : list(invptr()) {}
  };

  // Never the address of a node: marks a thread outside critical sections.
  static Node* invptr() { return reinterpret_cast<Node*>(uintptr_t{1}); }
  // Keeps a batch alive while it is being handed over, before its real
  // reference count is known.
  static constexpr int64_t REFC_PROTECT = int64_t{1} << 62;

  explicit hyaline_tracker(size_t num_threads)
      : critical_section(num_threads, false), rsrv(num_threads) {}

  hyaline_tracker(const hyaline_tracker&) = delete;
  hyaline_tracker& operator=(const hyaline_tracker&) = delete;

  // Built on the first call with the library's thread capacity; deliberately
  // leaked (see the top of this file).
  ORBEL_HOT static hyaline_tracker& instance() {
    return utils::leaked_singleton<hyaline_tracker, &make>::get();
  }

  size_t num_threads() const { return rsrv.size(); }

  ORBEL_HOT bool begin_critical_section() {
    auto tid = utils::threadID.getTID();
    if (critical_section[tid]) return false;
    // (hl:H1) Sequentially consistent exchange, paired with (hl:H3): the thread is
    // visibly inside before it reads any pointer, so a hand-over that could
    // have to protect one of those reads sees it and attaches a node.
    rsrv[tid].list.exchange(nullptr, std::memory_order_seq_cst);
    critical_section[tid] = true;
    return true;
  }

  ORBEL_HOT void end_critical_section() {
    auto tid = utils::threadID.getTID();
    // (hl:H2) Detaching and marking the thread outside in one step, paired with
    // (hl:H4): every hand-over either attached before this exchange (and the
    // node is dropped below) or sees invptr and attaches nothing. Sequentially
    // consistent, so the section's reads happen before the drop (hl:H6) that may
    // free their blocks, and the attached nodes' fields are visible here.
    Node* p = rsrv[tid].list.exchange(invptr(), std::memory_order_seq_cst);
    // The flag is cleared before the detached nodes are dropped: ejections run
    // by the drop may open a guard of their own, which must then really enter.
    critical_section[tid] = false;
    if (p != nullptr) traverse(p);
  }

  bool in_critical_section() const { return critical_section[utils::threadID.getTID()]; }

  // Whether some thread other than `self` is inside a critical section now:
  // (hl:H3)'s load of every list. A stale answer only changes whether a caller
  // hands a batch over early; the hand-over itself reads the lists again.
  bool others_inside(size_t self) const {
    for (size_t i = 0; i < rsrv.size(); i++) {
      if (i != self && rsrv[i].list.load(std::memory_order_seq_cst) != invptr()) return true;
    }
    return false;
  }

  // Hands a batch over to the threads currently inside critical sections. The
  // batch must hold more nodes than there are thread indices, so the walk
  // below never reaches the REFS node.
  void add_batch(const Batch& batch) {
    batch.refs->blink = batch.first;
    int64_t cnt = -REFC_PROTECT;
    Node* curr = batch.first;
    for (auto& r : rsrv) {
      // (hl:H3) Paired with (hl:H1) and (hl:H2): whether the thread is inside.
      Node* prev = r.list.load(std::memory_order_seq_cst);
      while (prev != invptr()) {
        curr->next = prev;
        // (hl:H4) Sequentially consistent, paired with (hl:H2): publishes the node
        // (and its batch) to the owner, which reads them after its exchange
        // on exit; and it is ordered after the unlinks that preceded the
        // retirements, so a thread that this walk sees outside entered after
        // them.
        if (r.list.compare_exchange_weak(prev, curr, std::memory_order_seq_cst)) {
          cnt++;
          break;
        }
      }
      curr = curr->bnext;  // each thread index consumes one node
    }
    // (hl:H5) Replaces the protection with the real count, paired with (hl:H6).
    // Whoever takes it to zero, this thread or the last one to leave, frees
    // the batch; the read-modify-write chain on refc orders every drop before
    // the free.
    int64_t old = batch.refs->refc.fetch_add(cnt, std::memory_order_seq_cst);
    if (old + cnt == 0) free_batch(batch.refs);
  }

  // Drops one reference for every node of a detached reservation list.
  [[gnu::noinline]] void traverse(Node* p) {
    while (p != nullptr) {
      Node* next = p->next;  // read first: the node may be freed by the drop
      Node* refs = p->blink;
      // (hl:H6) Paired with (hl:H5) and the other drops of the batch.
      if (refs->refc.fetch_sub(1, std::memory_order_seq_cst) == 1) free_batch(refs);
      p = next;
    }
  }

  // Ejects every operation of a batch, newest first (the REFS node's own
  // operation last), and deletes its nodes.
  static void free_batch(Node* refs) { run_batch(refs->blink, refs, refs->decrement); }

  // The one walk over a batch's nodes, from `newest` through the bnext links
  // down to its REFS node: each node's operation is run through the batch's
  // ejections (padding nodes hold none) and the node is deleted. Used for a
  // batch whose last reference was dropped and by a manager's drain of a
  // batch never handed over.
  static void run_batch(Node* newest, Node* refs, const eject_function* ejections) {
    Node* node = newest;
    while (true) {
      Node* older = node == refs ? nullptr : node->bnext;
      if (void* blk = node->block()) ejections[node->kind()](blk);
      delete node;
      if (older == nullptr) break;
      node = older;
    }
  }

 private:
  friend void utils::reset_in_fork_children<hyaline_tracker>(hyaline_tracker*);
  static hyaline_tracker* make() {
    auto* tracker = new hyaline_tracker(utils::num_threads());
    utils::reset_in_fork_children(tracker);
    return tracker;
  }

  // In the child of a fork: thread index i belonged to a thread that does
  // not exist there, and may have been inside a critical section. Left
  // inside, its list would take a reference to every later batch, none of
  // which would ever be freed, and its flag would keep the index's next
  // owner from ever entering. It leaves the way the thread would have: the
  // list is detached and the references of what was attached are dropped,
  // which frees (and ejects) the batches it was the last holder of.
  bool reset_after_fork(size_t i) {
    // As (hl:H2) of the thread itself; the child has only the forking
    // thread, so no other order is needed.
    Node* p = rsrv[i].list.exchange(invptr(), std::memory_order_seq_cst);
    critical_section[i] = false;
    if (p != invptr() && p != nullptr) traverse(p);
    return true;
  }

  // critical_section[i]: written and read only by thread i.
  std::vector<utils::Padded<bool>> critical_section;
  // rsrv[i]: see Reservation.
  std::vector<Reservation> rsrv;
};

}  // namespace internal

// Opens the calling thread's Hyaline critical section for its lifetime. A guard
// opened while the thread is already inside one is not engaged and does
// nothing: only the outermost guard opens and closes the section.
class hyaline_guard {
 public:
  ORBEL_HOT hyaline_guard()
      : engaged(internal::hyaline_tracker::instance().begin_critical_section()) {
#if ORBEL_CHECKED
    if (engaged) ++utils::guard_generation<hyaline_guard>::opened;
#endif
  }
  ORBEL_HOT ~hyaline_guard() {
    if (engaged) internal::hyaline_tracker::instance().end_critical_section();
  }
  hyaline_guard(const hyaline_guard&) = delete;
  hyaline_guard(hyaline_guard&&) = delete;
  hyaline_guard& operator=(const hyaline_guard&) = delete;
  hyaline_guard& operator=(hyaline_guard&&) = delete;

  bool is_engaged() const { return engaged; }

  static constexpr const char* name = "orbel::hyaline_guard";

  // Whether the calling thread is inside a Hyaline critical section now.
  static bool held() { return internal::hyaline_tracker::instance().in_critical_section(); }

  // Checked builds: the calling thread's count of outermost guards opened,
  // which tells a snapshot read under an earlier guard (it stays 0 in other
  // builds).
  static std::uint32_t generation() { return utils::guard_generation<hyaline_guard>::opened; }

 private:
  bool engaged;
};

}  // namespace orbel
