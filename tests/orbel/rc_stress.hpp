#pragma once
// A concurrent stress driver for the pointer types over any manager
// configuration (see manager_configs.hpp).
//
// Writers store, exchange and compare-and-swap a few shared locations (with
// every argument kind, a desired node allocated after the writer's last read
// among them, and mark operations on marked locations); readers take
// snapshots (more than a thread's snapshot slots at once, along chains of
// nodes) and loads, and read the objects. Every node carries a canary that its
// constructor sets and its destructor clears, so a read of a destroyed node is
// counted as a failure; live nodes are counted, and once the threads are done,
// the locations cleared and the queues flushed, none may remain.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "orbel/marked_arc_ptr.hpp"
#include "stress.hpp"

namespace orbel_test {

template <typename Config, bool Marked>
struct stress_node {
  using manager = typename Config::template manager<stress_node>;
  using policy = std::conditional_t<Marked, orbel::internal::marked_ptr_policy<manager>,
                                    orbel::internal::default_pointer_policy>;
  using rc = orbel::rc_ptr<stress_node, manager, policy>;
  using arc = orbel::atomic_rc_ptr<stress_node, manager, policy>;
  using snap = orbel::snapshot_ptr<stress_node, manager, policy>;

  static constexpr std::uint64_t alive_magic = 0xA11CE5A1DEC0FFEEull;
  static constexpr std::uint64_t dead_magic = 0xDEADBEEFDEADBEEFull;
  static inline std::atomic<long> live{0};
  static inline std::atomic<long> bad_destructions{0};

  stress_node(std::uint64_t v, rc next_node, int d)
      : value(v), depth(d), next(std::move(next_node)) {
    *static_cast<volatile std::uint64_t*>(&canary) = alive_magic;
    live.fetch_add(1, std::memory_order_relaxed);
  }
  ~stress_node() {
    if (!intact()) bad_destructions.fetch_add(1, std::memory_order_relaxed);
    // Volatile, so the store is not dropped as dead at the end of the lifetime.
    *static_cast<volatile std::uint64_t*>(&canary) = dead_magic;
    live.fetch_sub(1, std::memory_order_relaxed);
  }
  bool intact() const {
    return *static_cast<const volatile std::uint64_t*>(&canary) == alive_magic;
  }

  std::uint64_t canary;
  std::uint64_t value;  // writer index << 32 | sequence number
  int depth;            // length of the chain below this node
  arc next;
};

struct stress_result {
  long operations = 0;
  long bad_reads = 0;
};

template <typename Config, bool Marked>
class stress_driver {
 public:
  using node = stress_node<Config, Marked>;
  using rc = typename node::rc;
  using arc = typename node::arc;
  using snap = typename node::snap;
  using guard = typename Config::guard;

  static constexpr int locations = 4;
  static constexpr int max_depth = 3;

  stress_result run(int writers, int readers, std::chrono::milliseconds duration) {
    const int threads = writers + readers;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::barrier stopped(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937_64 rng(0x9E3779B97F4A7C15ull * static_cast<unsigned>(t + 1));
        long ops = 0;
        while (std::chrono::steady_clock::now() < deadline) {
          for (int i = 0; i < 64; ++i, ++ops) {
            guard g;
            if (t < writers) {
              write_step(rng, static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(ops));
            } else {
              read_step(rng);
            }
          }
        }
        operations.fetch_add(ops);
        // Nobody reads the locations any more: every queue can be flushed.
        stopped.arrive_and_wait();
        Config::template flush<node>();
      });
    }
    for (auto& t : pool) t.join();
    for (auto& loc : slots) loc.store(rc());
    Config::template flush<node>();
    return {operations.load(), bad_reads.load()};
  }

 private:
  void check(const node* n) {
    if (n != nullptr && (!n->intact() || (n->value >> 32) > 64 || n->depth > max_depth)) {
      bad_reads.fetch_add(1, std::memory_order_relaxed);
    }
  }

  rc make(std::uint64_t writer, std::uint64_t seq, rc next) {
    const int depth = next ? next->depth + 1 : 0;
    return rc::make_shared((writer << 32) | seq, std::move(next), depth);
  }

  void write_step(std::mt19937_64& rng, std::uint64_t writer, std::uint64_t seq) {
    arc& loc = slots[rng() % locations];
    arc& other = slots[rng() % locations];
    switch (rng() % (Marked ? 9 : 7)) {
      case 0:
        loc.store(make(writer, seq, rc()));
        break;
      case 1: {
        rc old = loc.exchange(make(writer, seq, rc()));
        check(old.get());
        break;
      }
      case 2: {  // push a node in front of the current one: (snapshot, moved rc)
        snap s = loc.get_snapshot();
        check(s.get());
        rc below = (s && s->depth < max_depth) ? rc(s) : rc();
        rc desired = make(writer, seq, std::move(below));
        if (!loc.compare_and_swap(s, std::move(desired))) check(desired.get());
        break;
      }
      case 3: {  // copy another location's target: (snapshot, snapshot)
        snap e = loc.get_snapshot();
        snap d = other.get_snapshot();
        check(e.get());
        check(d.get());
        (void)loc.compare_and_swap(e, d);
        break;
      }
      case 4: {  // (rc, rc)
        rc e = loc.load();
        rc d = other.load();
        check(e.get());
        (void)loc.compare_and_swap(e, d);
        check(d.get());
        break;
      }
      case 5: {  // clear, or start a chain on another location's target
        if (rng() % 4 == 0) {
          loc.store(rc());
          break;
        }
        rc below = other.load();
        check(below.get());
        if (below && below->depth >= max_depth) below = rc();
        loc.store(make(writer, seq, std::move(below)));
        break;
      }
      case 6: {  // (snapshot, borrowed rc): a node allocated after the last read
        snap s = loc.get_snapshot();
        check(s.get());
        rc fresh = make(writer, seq, rc());
        (void)loc.compare_and_swap(s, fresh);
        check(fresh.get());
        break;
      }
      case 7:
        if constexpr (Marked) loc.set_mark_bit(static_cast<int>(rng() % 2) + 1);
        break;
      case 8:
        if constexpr (Marked) {
          snap s = loc.get_snapshot();
          check(s.get());
          (void)loc.compare_and_set_mark(s, rng() % 4);
        }
        break;
    }
  }

  void read_step(std::mt19937_64& rng) {
    if (rng() % 4 == 0) {
      rc r = slots[rng() % locations].load();
      check(r.get());
      return;
    }
    // Hold up to 3 snapshots down the chain of every location at once: more
    // than a thread's snapshot slots, so some are counted.
    std::vector<snap> held;
    for (int l = 0; l < locations; ++l) {
      snap s = slots[(l + rng()) % locations].get_snapshot();
      for (int step = 0; s && step < 3; ++step) {
        check(s.get());
        snap below = s->next.get_snapshot();
        held.push_back(std::move(s));
        s = std::move(below);
      }
    }
    for (auto& s : held) check(s.get());
  }

  arc slots[locations];
  std::atomic<long> operations{0};
  std::atomic<long> bad_reads{0};
};

// Runs one stress case and checks everything that must hold afterwards.
template <typename Config, bool Marked>
void run_stress_case(int writers, int readers, int base_ms) {
  using driver = stress_driver<Config, Marked>;
  using node = typename driver::node;
  const long live_before = node::live.load();
  stress_result r;
  {
    driver d;
    r = d.run(writers, readers, stress_duration(base_ms));
  }
  Config::template flush<node>();
  EXPECT_GT(r.operations, 0);
  EXPECT_EQ(r.bad_reads, 0) << "a thread read a destroyed node";
  EXPECT_EQ(node::bad_destructions.load(), 0) << "a node was destroyed twice";
  EXPECT_EQ(node::live.load(), live_before) << "nodes left after the queues drained";
  EXPECT_EQ(node::arc::currently_allocated(), 0u);
}

}  // namespace orbel_test
