// What every peer map shares: live-node counting through the libraries'
// allocator and disposal hooks, and the power-of-two bucket count the peer
// hash tables take from "prefill".
//
// Live nodes. A peer library allocates and frees its nodes itself, through a
// stateless allocator type (libcds) or through our own allocation and the
// call_rcu callback that frees a node (liburcu). Both hooks land in
// NodeCount<Tag>, one counter family per peer map type: every allocation adds
// one, every free subtracts one, whichever thread does it (libcds frees
// retired nodes in the thread that scans, liburcu in its call_rcu thread). So
// NodeCount<Tag>::live() is the number of nodes of that map type allocated and
// not yet freed, retired nodes waiting for their scheme included: the figure
// our maps report from get_allocated. A stateless allocator cannot tell map
// instances apart, so the count covers every map of the type in the process;
// the benchmark builds one map per run.
//
// The counters are spread over cache-line cells, one per thread modulo the
// cell count, so that threads do not contend on one line; a cell shared by
// two threads stays exact because it is updated with an atomic add.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "HarnessUtils.hpp"
#include "MapConfig.hpp"
#include "TestConfig.hpp"

namespace peers {

template <class Tag>
class NodeCount {
 public:
  static constexpr int kCells = 64;

  static void add(int64_t delta) {
    // Relaxed: the count publishes no memory; the allocation or free it
    // counts is ordered by the library itself. The add is atomic because two
    // threads may share a cell and a freeing thread is not the allocating one.
    cells[my_cell()].n.fetch_add(delta, std::memory_order_relaxed);
  }

  // Sum over the cells, each read once: approximate while other threads
  // allocate or free, exact once they are joined (the join orders their adds
  // before these loads).
  static int64_t live() {
    int64_t sum = 0;
    for (const Cell& c : cells) sum += c.n.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(128) Cell {
    std::atomic<int64_t> n{0};
  };
  // Constant-initialised and trivially destructible, so the counts stay
  // usable while the libraries free their last nodes at process exit.
  static inline Cell cells[kCells];
  static inline std::atomic<unsigned> next_cell{0};

  static int my_cell() {
    // Relaxed: the ticket only spreads threads over cells.
    thread_local const int cell =
        static_cast<int>(next_cell.fetch_add(1, std::memory_order_relaxed) % kCells);
    return cell;
  }
};

// A std-style allocator (as libcds's allocator options expect: stateless,
// default-constructible, rebindable) that counts every object it hands out
// in NodeCount<Tag>. Blocks come from operator new, as with std::allocator.
template <class T, class Tag>
class CountingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = CountingAllocator<U, Tag>;
  };

  CountingAllocator() noexcept = default;
  template <class U>
  CountingAllocator(const CountingAllocator<U, Tag>&) noexcept {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    NodeCount<Tag>::add(static_cast<int64_t>(n));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    NodeCount<Tag>::add(-static_cast<int64_t>(n));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const CountingAllocator<U, Tag>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const CountingAllocator<U, Tag>&) const noexcept {
    return false;
  }
};

// The bucket count of a peer hash table: "prefill" read and checked as our
// hash maps read it, rounded up to a power of two, which both libraries
// require of their bucket arrays (libcds rounds up itself; liburcu refuses
// anything else). Refuses, through errexit, a count above 2^30.
inline std::size_t peerBucketCount(GlobalTestConfig* gtc, const char* mapName) {
  const int asked = bucketCountFromPrefill(gtc, mapName);
  constexpr std::size_t kMax = std::size_t{1} << 30;
  if (static_cast<std::size_t>(asked) > kMax) {
    errexit((std::string(mapName) + ": \"prefill\" = " + std::to_string(asked) +
             " asks for more than 2^30 buckets")
                .c_str());
  }
  std::size_t n = 1;
  while (n < static_cast<std::size_t>(asked)) n <<= 1;
  return n;
}

}  // namespace peers
