// Concurrent stress of the epoch, interval and Hyaline managers through their
// raw interface, as the pointer types drive it: shared slots holding chains of
// three nodes, replaced and shared by writers, walked by short-lived readers
// whose thread indices are reused, and one reader that stays inside a single
// critical section while thousands of chains are replaced under it. Built with
// NUM_THREADS=8 (a capacity of 9).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "managers_test_support.hpp"
#include "stress.hpp"

namespace {

using orbel::internal::counted_object;
using orbel_test::kAlive;
using orbel_test::kDead;

// One node of a chain. Its link owns a strong count of the next node and
// gives it up, deferred, when the node is destroyed, as a data-structure node
// does through its atomic_rc_ptr fields.
template <typename Family>
struct chain_node {
  using manager = typename Family::template manager<chain_node>;
  using block = counted_object<chain_node>;

  static inline manager* mm = nullptr;  // set by the test before any thread starts
  static inline std::atomic<long> live{0};
  static inline std::atomic<long> canary_faults{0};

  chain_node(long c, int d, block* n) : chain(c), depth(d), next(n) { live.fetch_add(1); }
  ~chain_node() {
    if (canary != kAlive) canary_faults.fetch_add(1);
    canary = kDead;
    if (block* n = next.load()) mm->delayed_decrement_ref_cnt(n);
    live.fetch_sub(1);
  }

  uint64_t canary = kAlive;
  long chain;  // the chain it was built for; never changes while alive
  int depth;   // 0 for the head
  std::atomic<block*> next;
};

constexpr int kSlots = 32;
constexpr int kChainLength = 3;
constexpr int kWriters = 3;
constexpr int kReaders = 3;
constexpr int kReaderLifetime = 2000;  // operations before a reader thread exits
// Replacements a long section lets happen before it closes and starts again;
// bounds what an epoch scheme holds back for it.
constexpr long kLongSectionReplacements = 20000;

template <typename Family>
class ManagerStress : public ::testing::Test {
 protected:
  using node = chain_node<Family>;
  using block = typename node::block;
  using manager = typename node::manager;
  using guard = typename Family::guard;

  void SetUp() override {
    ASSERT_EQ(orbel::utils::num_threads(), 9u) << "run with NUM_THREADS=8";
    live0 = node::live.load();
    mm = std::make_unique<manager>(orbel::utils::num_threads());
    node::mm = mm.get();
    for (auto& s : slots) s.store(build_chain());
  }

  block* build_chain() {
    long id = next_chain.fetch_add(1);
    block* n = nullptr;
    for (int d = kChainLength - 1; d >= 0; d--) n = mm->create_object(id, d, n);
    return n;
  }

  // Checks a chain read inside a section: every node alive, of one chain, in
  // order. Returns the nodes so that a long reader can check them again.
  bool walk(block* head, std::vector<block*>* out) {
    if (head == nullptr) return true;
    block* n = head;
    long chain = n->get()->chain;
    for (int d = 0; d < kChainLength; d++) {
      if (n == nullptr) return false;
      const node* x = n->get();
      if (x->canary != kAlive || x->chain != chain || x->depth != d) return false;
      if (out) out->push_back(n);
      n = mm->protect_snapshot(&n->get()->next).get();
    }
    return n == nullptr;
  }

  // One reader's life: walks chains inside sections, sometimes keeps a
  // counted reference beyond its section, and now and then replaces a chain
  // itself, so that it leaves queued work behind when it exits.
  template <typename Running>
  void read_for(int operations, unsigned seed, const Running& running) {
    std::vector<block*> counted;  // references kept beyond their section
    for (int op = 0; op < operations && running(); op++) {
      {
        guard g;
        seed = seed * 1103515245u + 12345u;
        auto& slot = slots[(seed >> 8) % kSlots];
        if ((seed >> 24) % 16 == 0) {
          block* old = slot.exchange(build_chain());
          if (old != nullptr) mm->delayed_decrement_ref_cnt(old);
          continue;
        }
        block* head = mm->protect_snapshot(&slot).get();
        if (!walk(head, nullptr)) faults.fetch_add(1);
        if (head != nullptr && (seed >> 20) % 8 == 0) {
          if (mm->increment_ref_cnt(head))
            counted.push_back(head);
          else
            faults.fetch_add(1);
        }
      }
      // Outside any section, only the count keeps these alive.
      if (counted.size() >= 4) {
        for (block* c : counted) {
          if (c->get()->canary != kAlive || c->get()->depth != 0) faults.fetch_add(1);
          mm->decrement_ref_cnt(c);
        }
        counted.clear();
      }
    }
    for (block* c : counted) mm->decrement_ref_cnt(c);
  }

  void run() {
    const auto deadline = std::chrono::steady_clock::now() + orbel_test::stress_duration(1000);
    auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::vector<std::thread> threads;

    for (int w = 0; w < kWriters; w++) {
      threads.emplace_back([&, w] {
        unsigned seed = 777u * static_cast<unsigned>(w + 1);
        while (running()) {
          guard g;
          seed = seed * 1103515245u + 12345u;
          auto& target = slots[(seed >> 8) % kSlots];
          block* fresh;
          if ((seed >> 20) % 4 == 0) {
            // Share another slot's chain: the protected read must still hold
            // a count, so the new reference can be taken.
            fresh = mm->protect_snapshot(&slots[(seed >> 12) % kSlots]).get();
            if (fresh == nullptr) continue;
            if (!mm->increment_ref_cnt(fresh)) {
              faults.fetch_add(1);
              continue;
            }
          } else {
            fresh = build_chain();
          }
          block* old = target.exchange(fresh);
          if (old != nullptr) mm->delayed_decrement_ref_cnt(old);
          replacements.fetch_add(1);
        }
      });
    }

    // Readers live for a bounded number of operations and are replaced, so
    // thread indices are given back and taken again while their queues (or
    // open batches) still hold work. The lane thread itself never touches the
    // library and holds no index.
    for (int r = 0; r < kReaders; r++) {
      threads.emplace_back([&, r] {
        unsigned generation = 0;
        while (running()) {
          std::thread reader(
              [&, seed = 4242u * static_cast<unsigned>(r + 1) + generation]() mutable {
                read_for(kReaderLifetime, seed, running);
              });
          reader.join();
          generation++;
          reader_generations.fetch_add(1);
        }
      });
    }

    threads.emplace_back([&] {
      while (running()) {
        guard g;
        std::vector<block*> held;
        std::vector<long> chains;
        for (auto& s : slots) {
          size_t first = held.size();
          if (!walk(mm->protect_snapshot(&s).get(), &held)) faults.fetch_add(1);
          for (size_t i = first; i < held.size(); i++) chains.push_back(held[first]->get()->chain);
        }
        long start = replacements.load();
        while (running() && replacements.load() - start < kLongSectionReplacements) {
          // Everything read in this section is still intact, however many of
          // its chains were replaced and retired since.
          for (size_t i = 0; i < held.size(); i++) {
            const node* x = held[i]->get();
            if (x->canary != kAlive || x->chain != chains[i]) faults.fetch_add(1);
          }
          long_checks.fetch_add(1);
          std::this_thread::yield();
        }
      }
    });

    for (auto& t : threads) t.join();
    for (auto& s : slots)
      if (block* b = s.exchange(nullptr)) mm->delayed_decrement_ref_cnt(b);
    mm.reset();  // drains everything still queued
    node::mm = nullptr;
  }

  long live0 = 0;  // live nodes before the slots were filled
  std::unique_ptr<manager> mm;
  std::atomic<block*> slots[kSlots];
  std::atomic<long> next_chain{0};
  std::atomic<long> replacements{0};
  std::atomic<long> faults{0};
  std::atomic<long> long_checks{0};
  std::atomic<long> reader_generations{0};
};

using Families = ::testing::Types<orbel_test::ebr_family<1, 1>, orbel_test::ebr_family<>,
                                  orbel_test::ibr_family<1, 1>, orbel_test::ibr_family<>,
                                  orbel_test::hyaline_family<1>, orbel_test::hyaline_family<>>;
TYPED_TEST_SUITE(ManagerStress, Families);

TYPED_TEST(ManagerStress, LongSectionAndChurnFreeEachNodeOnceAndNeverEarly) {
  using node = typename TestFixture::node;
  const long faults0 = node::canary_faults.load();
  this->run();
  EXPECT_EQ(this->faults.load(), 0);
  EXPECT_EQ(node::canary_faults.load(), faults0);
  EXPECT_EQ(node::live.load(), this->live0) << "every node built was destroyed exactly once";
  EXPECT_GT(this->replacements.load(), 0);
  EXPECT_GT(this->long_checks.load(), 0);
  EXPECT_GT(this->reader_generations.load(), 0);
}

}  // namespace
