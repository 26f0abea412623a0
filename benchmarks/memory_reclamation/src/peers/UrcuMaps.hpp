// liburcu's RCU lock-free hash table (cds_lfht) as a rideable, over the
// memory-barrier flavour (urcu-mb) and the quiescent-state-based flavour
// (urcu-qsbr).
//
// Registration. Every thread that reads or updates the table must be
// registered with the flavour once (register_thread) and unregistered before
// it ends; the map registers the calling thread on its first operation
// through a thread_local guard whose destructor unregisters it, since the
// harness creates the threads. The monitor thread only reads our counters and
// is never registered.
//
// Operations. Each operation runs inside one read-side critical section: for
// urcu-mb a read lock and unlock around it (each with a full barrier); for
// urcu-qsbr read-side sections are free, and the thread instead announces a
// quiescent state after each operation (a load and compare while no grace
// period waits, otherwise a store between two barriers), as the flavour's
// documentation asks of every online thread, periodically. A QSBR thread
// that stays online without operating holds back grace periods (and so the
// freeing of nodes) until its next operation or its exit; it never blocks
// other threads' operations, since nodes are freed by call_rcu's thread.
//
// Nodes. insert allocates its node first and frees it at once when the key is
// present; remove unlinks with cds_lfht_del and hands the node to call_rcu,
// whose callback frees it after a grace period. Both ends count in
// NodeCount<Flavour> (PeerSupport.hpp), so get_allocated includes nodes
// waiting for their grace period.
//
// Buckets. The table is made with "prefill" rounded up to a power of two
// buckets and without automatic resizing, so that it keeps the bucket count
// of our hash maps for the whole run. Keys hash to themselves, as in our maps.
#pragma once

#ifndef _LGPL_SOURCE
// The flavours' read-side and quiescent-state primitives inline, as the
// library's documentation recommends for speed.
#define _LGPL_SOURCE
#endif
#include <urcu/urcu-mb.h>
// clang-format off
#include <urcu/map/clear.h>
#include <urcu/urcu-qsbr.h>
#include <urcu/map/clear.h>
// clang-format on
#include <urcu/rculfhash.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "PeerSupport.hpp"
#include "RStallable.hpp"
#include "RUnorderedMap.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "TestConfig.hpp"

// flavor.h and call-rcu.h are included once and declare their names for the
// first flavour only; the second flavour's are declared here by name.
extern "C" {
extern const struct rcu_flavor_struct urcu_mb_flavor;
extern const struct rcu_flavor_struct urcu_qsbr_flavor;
void urcu_qsbr_call_rcu(struct rcu_head* head, void (*func)(struct rcu_head* head));
void urcu_qsbr_barrier(void);
}

namespace peers {

// The memory-barrier flavour: readers mark their critical sections with a
// nesting counter and a full barrier; nothing to announce between them.
struct UrcuMB {
  static constexpr const char* name = "MB";
  static const rcu_flavor_struct* flavor() { return &urcu_mb_flavor; }
  static void registerThread() { urcu_mb_register_thread(); }
  static void unregisterThread() { urcu_mb_unregister_thread(); }
  static void readLock() { urcu_mb_read_lock(); }
  static void readUnlock() { urcu_mb_read_unlock(); }
  static void quiescent() {}
  static void offline() {}
  static void online() {}
  static void callRcu(rcu_head* head, void (*fn)(rcu_head*)) { urcu_mb_call_rcu(head, fn); }
  static void barrier() { urcu_mb_barrier(); }
};

// The QSBR flavour: read-side sections cost nothing; an online thread is
// read-side until it announces a quiescent state or goes offline.
struct UrcuQSBR {
  static constexpr const char* name = "QSBR";
  static const rcu_flavor_struct* flavor() { return &urcu_qsbr_flavor; }
  static void registerThread() { urcu_qsbr_register_thread(); }
  static void unregisterThread() { urcu_qsbr_unregister_thread(); }
  static void readLock() { urcu_qsbr_read_lock(); }
  static void readUnlock() { urcu_qsbr_read_unlock(); }
  static void quiescent() { urcu_qsbr_quiescent_state(); }
  static void offline() { urcu_qsbr_thread_offline(); }
  static void online() { urcu_qsbr_thread_online(); }
  static void callRcu(rcu_head* head, void (*fn)(rcu_head*)) { urcu_qsbr_call_rcu(head, fn); }
  static void barrier() { urcu_qsbr_barrier(); }
};

// Registers the calling thread with flavour F for its lifetime.
template <class F>
class UrcuThreadRegistration {
 public:
  UrcuThreadRegistration() { F::registerThread(); }
  ~UrcuThreadRegistration() { F::unregisterThread(); }
  UrcuThreadRegistration(const UrcuThreadRegistration&) = delete;
  UrcuThreadRegistration& operator=(const UrcuThreadRegistration&) = delete;
};

// Registers the calling thread on its first call; afterwards a thread-local
// guard check.
template <class F>
inline void urcuRegisterThisThread() {
  thread_local UrcuThreadRegistration<F> registration;
}

template <class F>
class UrcuLfhtMap : public RUnorderedMap<int, int>,
                    public RetiredMonitorable,
                    public RStallable<int, int> {
  struct Node {
    cds_lfht_node chain;  // the table's link; cds_lfht_del marks it
    int key;
    int val;
    rcu_head rcu;  // for call_rcu once unlinked
  };
  using Count = NodeCount<F>;

 public:
  // The counter family of this map type's nodes.
  using count_tag = F;

  // buckets: a power of two, the table's fixed size.
  UrcuLfhtMap(GlobalTestConfig* gtc, std::size_t buckets)
      : RetiredMonitorable(gtc), bucket_count(buckets) {
    ht = cds_lfht_new_flavor(buckets, buckets, buckets, 0, F::flavor(), nullptr);
    if (ht == nullptr) {
      errexit((std::string("UrcuLfht") + F::name + ": liburcu could not make a table of " +
               std::to_string(buckets) + " buckets")
                  .c_str());
    }
  }

  ~UrcuLfhtMap() override {
    urcuRegisterThisThread<F>();
    // Unlink every node and hand it to call_rcu, as remove does.
    F::readLock();
    cds_lfht_iter iter;
    cds_lfht_first(ht, &iter);
    for (cds_lfht_node* n = cds_lfht_iter_get_node(&iter); n != nullptr;
         n = cds_lfht_iter_get_node(&iter)) {
      if (cds_lfht_del(ht, n) == 0) F::callRcu(&nodeOf(n)->rcu, freeNode);
      cds_lfht_next(ht, &iter);
    }
    F::readUnlock();
    // Neither destroy nor barrier may run inside a read-side section, which
    // an online QSBR thread is in.
    F::offline();
    cds_lfht_destroy(ht, nullptr);
    // Waits until every callback queued so far (this map's nodes included)
    // has run, so the map's nodes are freed when it is gone.
    F::barrier();
    F::online();
  }

  UrcuLfhtMap(const UrcuLfhtMap&) = delete;
  UrcuLfhtMap& operator=(const UrcuLfhtMap&) = delete;

  std::optional<int> get(int key, int tid) override {
    (void)tid;
    return lookup(key, [] {});
  }

  // get, held still inside its read-side section once the table's lookup has
  // walked the bucket's chain (and found key's node, if present): the section
  // keeps every node the lookup read from being freed, and holds back every
  // grace period, so no node removed meanwhile is freed either.
  std::optional<int> stalledGet(int key, int tid, const std::function<void()>& hold) override {
    (void)tid;
    return lookup(key, hold);
  }

  bool insert(int key, int val, int tid) override {
    (void)tid;
    urcuRegisterThisThread<F>();
    Node* fresh = new Node;
    Count::add(1);
    cds_lfht_node_init(&fresh->chain);
    fresh->key = key;
    fresh->val = val;
    F::readLock();
    // Adds the node unless a node with the key is in the table; returns the
    // node that is there afterwards. The add publishes the node's fields.
    cds_lfht_node* there = cds_lfht_add_unique(ht, hashOf(key), match, &key, &fresh->chain);
    F::readUnlock();
    F::quiescent();
    if (there != &fresh->chain) {
      // Never published: no reader can hold it.
      Count::add(-1);
      delete fresh;
      return false;
    }
    return true;
  }

  std::optional<int> remove(int key, int tid) override {
    (void)tid;
    urcuRegisterThisThread<F>();
    std::optional<int> out;
    F::readLock();
    cds_lfht_iter iter;
    cds_lfht_lookup(ht, hashOf(key), match, &key, &iter);
    cds_lfht_node* n = cds_lfht_iter_get_node(&iter);
    // cds_lfht_del succeeds for exactly one thread; a thread that loses saw
    // the key removed by the winner during its own call, so reporting it
    // absent is a correct outcome.
    if (n != nullptr && cds_lfht_del(ht, n) == 0) {
      Node* gone = nodeOf(n);
      out = gone->val;
      // Freed after a grace period, once no reader can still hold it.
      F::callRcu(&gone->rcu, freeNode);
    }
    F::readUnlock();
    F::quiescent();
    return out;
  }

  std::optional<int> put(int key, int val, int tid) override {
    (void)key;
    (void)val;
    (void)tid;
    return std::nullopt;
  }
  std::optional<int> replace(int key, int val, int tid) override {
    (void)key;
    (void)val;
    (void)tid;
    return std::nullopt;
  }

  // The table's own count of its nodes; for a quiescent map.
  uint64_t size() override {
    urcuRegisterThisThread<F>();
    long before = 0, after = 0;
    unsigned long count = 0;
    F::readLock();
    cds_lfht_count_nodes(ht, &before, &count, &after);
    F::readUnlock();
    F::quiescent();
    return count;
  }

  int64_t get_allocated() override { return Count::live(); }

  std::size_t bucketCount() const { return bucket_count; }

 private:
  // The lookup of get; hold runs inside the read-side section, between the
  // search and the read of the found node's value (an empty lambda for get).
  template <class Hold>
  std::optional<int> lookup(int key, const Hold& hold) {
    urcuRegisterThisThread<F>();
    std::optional<int> out;
    F::readLock();
    cds_lfht_iter iter;
    cds_lfht_lookup(ht, hashOf(key), match, &key, &iter);
    cds_lfht_node* n = cds_lfht_iter_get_node(&iter);
    hold();
    // The node cannot be freed before the read-side section ends.
    if (n != nullptr) out = nodeOf(n)->val;
    F::readUnlock();
    F::quiescent();
    return out;
  }

  cds_lfht* ht = nullptr;
  const std::size_t bucket_count;

  static unsigned long hashOf(int key) {
    return static_cast<unsigned long>(static_cast<long>(key));
  }
  static Node* nodeOf(cds_lfht_node* n) { return caa_container_of(n, Node, chain); }
  static int match(cds_lfht_node* n, const void* key) {
    return nodeOf(n)->key == *static_cast<const int*>(key);
  }
  // Runs on call_rcu's thread after a grace period.
  static void freeNode(rcu_head* head) {
    Node* n = caa_container_of(head, Node, rcu);
    Count::add(-1);
    delete n;
  }
};

template <class F>
class UrcuLfhtFactory : public RideableFactory {
 public:
  UrcuLfhtMap<F>* build(GlobalTestConfig* gtc) override {
    const std::string name = std::string("UrcuLfht") + F::name;
    return new UrcuLfhtMap<F>(gtc, peerBucketCount(gtc, name.c_str()));
  }
};

}  // namespace peers
