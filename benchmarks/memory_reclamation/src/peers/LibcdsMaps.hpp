// libcds maps as rideables: Michael's lock-free hash map, Michael's ordered
// list, the Ellen et al. external binary search tree and the skip list
// (SkipListMap, at most 16 levels as our skip list), each over libcds's
// hazard pointers (cds::gc::HP), dynamic hazard pointers (cds::gc::DHP) and
// user-space RCU (general_buffered, libcds's buffered RCU).
//
// The library. libcds keeps one process-wide singleton per reclamation
// scheme, made once and destroyed at exit (CdsRuntime). Every thread that
// touches a libcds container must be attached to the library once
// (cds::threading::Manager::attachThread) and detached before it ends; the
// maps attach the calling thread on its first operation through a
// thread_local guard whose destructor detaches it, since the harness creates
// the threads. The harness's monitor thread only calls get_allocated, which
// reads our counters, and is never attached.
//
// Hazard pointers: the HP singleton is sized, when the first map is built, for
// that map's per-thread need (9 hazard pointers, the tree's, for the hash
// map, the list and the tree; 35 for the skip list) and for at least
// libcds's default of 100 simultaneous threads, more when the run asks for
// more; each thread's retired array then holds libcds's default of
// 2 * hazard pointers * threads nodes before it scans. DHP grows its guards
// and thread records as needed. The RCU scheme frees a batch of retired nodes
// once its 256-entry buffer is full, after a grace period.
//
// Nodes. The list nodes of the hash map and the list, and the tree's leaves
// and inner nodes, come from CountingAllocator, so get_allocated reports the
// live nodes of the map type, retired ones included (PeerSupport.hpp). The
// tree's update descriptors are not nodes and are not counted. The hash map's
// bucket count is "prefill" rounded up to a power of two (at least 2), as
// libcds sizes its bucket arrays.
//
// Interfaces. Each map is an RUnorderedMap<int, int> and a RetiredMonitorable.
// libcds answers no range query on its trees (it has no ordered traversal for
// them), so the tree does not implement ROrderedMap: a workload with range
// queries refuses it, as it refuses the hash maps. size() walks the hash map
// and the list with their iterators (quiescent maps only) and is 0 for the
// tree, which has no traversal either.
#pragma once

#include <cds/container/ellen_bintree_map_dhp.h>
#include <cds/container/ellen_bintree_map_hp.h>
#include <cds/container/ellen_bintree_map_rcu.h>
#include <cds/container/michael_kvlist_dhp.h>
#include <cds/container/michael_kvlist_hp.h>
#include <cds/container/michael_kvlist_rcu.h>
#include <cds/container/michael_map.h>
#include <cds/container/michael_map_rcu.h>
#include <cds/container/skip_list_map_dhp.h>
#include <cds/container/skip_list_map_hp.h>
#include <cds/container/skip_list_map_rcu.h>
#include <cds/gc/dhp.h>
#include <cds/gc/hp.h>
#include <cds/init.h>
#include <cds/urcu/general_buffered.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "PeerSupport.hpp"
#include "RStallable.hpp"
#include "RUnorderedMap.hpp"
#include "RetiredMonitorable.hpp"
#include "Rideable.hpp"
#include "TestConfig.hpp"

namespace peers {

using CdsHP = cds::gc::HP;
using CdsDHP = cds::gc::DHP;
using CdsRCU = cds::urcu::gc<cds::urcu::general_buffered<>>;

// The scheme's short name, used in the rideable names.
template <class GC>
struct CdsSchemeName;
template <>
struct CdsSchemeName<CdsHP> {
  static constexpr const char* value = "HP";
};
template <>
struct CdsSchemeName<CdsDHP> {
  static constexpr const char* value = "DHP";
};
template <>
struct CdsSchemeName<CdsRCU> {
  static constexpr const char* value = "RCU";
};

// The library and its three scheme singletons, made on the first request
// (on the main thread, when the first map is built) and destroyed at exit,
// after the exiting thread's thread_local attachment has detached it.
class CdsRuntime {
 public:
  // Hazard pointers per thread: the tree's need, the largest of the hash
  // map's, the list's and the tree's.
  static constexpr std::size_t kHazardPointers = 9;
  // libcds's own default of simultaneous HP threads.
  static constexpr std::size_t kDefaultThreads = 100;

  // The runtime, made for at least `threads` simultaneous threads with at
  // least `hazards` hazard pointers each (and never fewer than
  // kHazardPointers) on the first call. A later call that needs more threads
  // or more hazard pointers than the singleton was made for stops the run
  // through errexit: libcds cannot grow it. A process that builds several
  // maps asks first for the most it will need.
  static CdsRuntime& require(std::size_t threads, std::size_t hazards = kHazardPointers) {
    static CdsRuntime runtime(std::max(threads, kDefaultThreads),
                              std::max(hazards, kHazardPointers));
    if (threads > runtime.hp_threads) {
      errexit(("libcds maps: " + std::to_string(threads) +
               " simultaneous threads needed, but libcds's hazard pointers were set up for " +
               std::to_string(runtime.hp_threads) + " in this process")
                  .c_str());
    }
    if (hazards > runtime.hp_count) {
      errexit(("libcds maps: " + std::to_string(hazards) +
               " hazard pointers per thread needed, but libcds's hazard pointers were set up " +
               "with " + std::to_string(runtime.hp_count) + " in this process")
                  .c_str());
    }
    return runtime;
  }

  std::size_t threadCapacity() const { return hp_threads; }

  CdsRuntime(const CdsRuntime&) = delete;
  CdsRuntime& operator=(const CdsRuntime&) = delete;

 private:
  CdsRuntime(std::size_t threads, std::size_t hazards) : hp_threads(threads), hp_count(hazards) {
    cds::Initialize();
    hp = new CdsHP(hazards, threads);
    dhp = new CdsDHP();
    rcu = new CdsRCU();
  }
  ~CdsRuntime() {
    // Each destructor frees the nodes still retired under its scheme.
    delete rcu;
    delete dhp;
    delete hp;
    cds::Terminate();
  }

  std::size_t hp_threads;
  std::size_t hp_count;
  CdsHP* hp = nullptr;
  CdsDHP* dhp = nullptr;
  CdsRCU* rcu = nullptr;
};

// Attaches the calling thread to libcds for its lifetime.
class CdsThreadAttachment {
 public:
  CdsThreadAttachment() { cds::threading::Manager::attachThread(); }
  ~CdsThreadAttachment() { cds::threading::Manager::detachThread(); }
  CdsThreadAttachment(const CdsThreadAttachment&) = delete;
  CdsThreadAttachment& operator=(const CdsThreadAttachment&) = delete;
};

// Attaches the calling thread on its first call; afterwards a thread-local
// guard check. Every map operation calls it first.
inline void cdsAttachThisThread() { thread_local CdsThreadAttachment attachment; }

// Threads a run may attach at once: the counted workers (the first of them is
// the main thread, which also prefills and deletes the map), or the parallel
// prefill's threads with the main thread, plus one to spare.
inline std::size_t cdsThreadsFor(GlobalTestConfig* gtc) {
  const int asked = gtc != nullptr ? gtc->actual_task_num : 0;
  std::size_t workers = asked > 0 ? static_cast<std::size_t>(asked) : 1;
  std::size_t prefill = std::max<std::size_t>(std::thread::hardware_concurrency(), 1) + 1;
  return std::max(workers, prefill) + 1;
}

// Hash of an int key, as our hash maps hash it: the key itself.
struct CdsIntHash {
  std::size_t operator()(int k) const { return static_cast<std::size_t>(static_cast<int64_t>(k)); }
};

// What a stalled lookup holds around its hold besides find's own protection.
// Under hazard pointers nothing: hold runs inside find's functor, while the
// found node's guard is set (an absent key leaves no node to guard, and hold
// then runs after find). Under RCU a read-side section of its own around the
// whole lookup (libcds's RCU lock nests, so find's own lock inside it is a
// counter step), which keeps the section open even when no node is found.
template <class GC>
struct CdsStallSection {};
template <>
struct CdsStallSection<CdsRCU> {
  CdsRCU::scoped_lock lock;
};

// One libcds key-value container behind the map interface. Container has
// libcds's map operations (insert(k, v), find(k, f), erase(k, f)); Tag names
// the node counter.
// The hazard pointers per thread a container needs under libcds's hazard
// pointers: kHazardPointers, except where a container says more.
template <class Container>
inline constexpr std::size_t kCdsHazardNeed = CdsRuntime::kHazardPointers;

template <class Container, class Tag>
class CdsMapBase : public RUnorderedMap<int, int>,
                   public RetiredMonitorable,
                   public RStallable<int, int> {
 public:
  // The counter family of this map type's nodes.
  using count_tag = Tag;

  std::optional<int> get(int key, int tid) override {
    (void)tid;
    cdsAttachThisThread();
    return lookup(key, [] {});
  }

  // get, held still while the found node is protected: its hazard pointer
  // set, or inside an RCU read-side section, which also holds back every
  // grace period, so no node removed meanwhile is freed. Under RCU a writer
  // whose 256-entry retire buffer fills waits in its retire until the stalled
  // reader resumes.
  std::optional<int> stalledGet(int key, int tid, const std::function<void()>& hold) override {
    (void)tid;
    cdsAttachThisThread();
    [[maybe_unused]] CdsStallSection<typename Container::gc> section;  // empty except under RCU
    return lookup(key, hold);
  }
  bool insert(int key, int val, int tid) override {
    (void)tid;
    cdsAttachThisThread();
    return map.insert(key, val);
  }
  std::optional<int> remove(int key, int tid) override {
    (void)tid;
    cdsAttachThisThread();
    std::optional<int> out;
    // Called by erase on the one thread whose unlink succeeded, before the
    // node is retired.
    map.erase(key, [&out](typename Container::value_type& item) { out = item.second; });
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
  int64_t get_allocated() override { return NodeCount<Tag>::live(); }

  ~CdsMapBase() override { cdsAttachThisThread(); }

 private:
  // The lookup of get; hold runs while the found node is protected, before
  // its value is read (an empty lambda for get), or after find when the key
  // is absent.
  template <class Hold>
  std::optional<int> lookup(int key, const Hold& hold) {
    std::optional<int> out;
    bool held = false;
    // The functor runs while the node is protected (a guard, or the RCU
    // read lock that find takes itself).
    map.find(key, [&](typename Container::value_type& item) {
      hold();
      held = true;
      out = item.second;
    });
    if (!held) hold();
    return out;
  }

 protected:
  template <class... Args>
  explicit CdsMapBase(GlobalTestConfig* gtc, Args&&... args)
      : RetiredMonitorable(gtc), runtime(gtc), map(std::forward<Args>(args)...) {}

 private:
  // Makes the library's singletons before the container: the tree checks its
  // hazard-pointer need when it is made.
  struct RuntimeRequest {
    explicit RuntimeRequest(GlobalTestConfig* gtc) {
      CdsRuntime::require(cdsThreadsFor(gtc), kCdsHazardNeed<Container>);
    }
  };
  RuntimeRequest runtime;

 protected:
  Container map;
};

// ---------------------------------------------------------------------------
// Michael's list and hash map

template <class GC>
struct CdsListTraits {
  struct Tag {};  // the node counter of one GC's lists
  using type = typename cds::container::michael_list::make_traits<
      cds::opt::less<std::less<int>>, cds::opt::allocator<CountingAllocator<int, Tag>>>::type;
};

template <class GC>
using CdsMichaelKVList =
    cds::container::MichaelKVList<GC, int, int, typename CdsListTraits<GC>::type>;

template <class GC>
struct CdsHashMapTraits {
  struct Tag {};  // the node counter of one GC's hash maps
  using list_traits = typename cds::container::michael_list::make_traits<
      cds::opt::less<std::less<int>>, cds::opt::allocator<CountingAllocator<int, Tag>>>::type;
  using list = cds::container::MichaelKVList<GC, int, int, list_traits>;
  using map_traits =
      typename cds::container::michael_map::make_traits<cds::opt::hash<CdsIntHash>>::type;
  using type = cds::container::MichaelHashMap<GC, list, map_traits>;
};

template <class GC>
class CdsMichaelHashMap
    : public CdsMapBase<typename CdsHashMapTraits<GC>::type, typename CdsHashMapTraits<GC>::Tag> {
  using Base = CdsMapBase<typename CdsHashMapTraits<GC>::type, typename CdsHashMapTraits<GC>::Tag>;

 public:
  // buckets: a power of two. libcds makes 2^b buckets for nMaxItemCount
  // items at load factor 1, b being the 1-based position of the count's
  // highest set bit, so half the wanted count gives exactly that count; it
  // makes at least 2.
  CdsMichaelHashMap(GlobalTestConfig* gtc, std::size_t buckets)
      : Base(gtc, buckets >= 2 ? buckets / 2 : std::size_t{1}, std::size_t{1}) {}

  std::size_t bucketCount() const { return this->map.bucket_count(); }

  // Walks the buckets; for a quiescent map only.
  uint64_t size() override {
    cdsAttachThisThread();
    uint64_t n = 0;
    for (auto it = this->map.begin(); it != this->map.end(); ++it) n++;
    return n;
  }
};

template <class GC>
class CdsMichaelList : public CdsMapBase<CdsMichaelKVList<GC>, typename CdsListTraits<GC>::Tag> {
  using Base = CdsMapBase<CdsMichaelKVList<GC>, typename CdsListTraits<GC>::Tag>;

 public:
  explicit CdsMichaelList(GlobalTestConfig* gtc) : Base(gtc) {}

  // Walks the list; for a quiescent map only.
  uint64_t size() override {
    cdsAttachThisThread();
    uint64_t n = 0;
    for (auto it = this->map.begin(); it != this->map.end(); ++it) n++;
    return n;
  }
};

// ---------------------------------------------------------------------------
// Ellen et al. external binary search tree

template <class GC>
struct CdsTreeTraits {
  struct Tag {};  // the leaf and inner-node counter of one GC's trees
  using type = typename cds::container::ellen_bintree::make_map_traits<
      cds::opt::less<std::less<int>>, cds::opt::allocator<CountingAllocator<int, Tag>>,
      cds::opt::node_allocator<CountingAllocator<int, Tag>>>::type;
};

template <class GC>
using CdsEllenBinTreeMap =
    cds::container::EllenBinTreeMap<GC, int, int, typename CdsTreeTraits<GC>::type>;

template <class GC>
class CdsEllenTree : public CdsMapBase<CdsEllenBinTreeMap<GC>, typename CdsTreeTraits<GC>::Tag> {
  using Base = CdsMapBase<CdsEllenBinTreeMap<GC>, typename CdsTreeTraits<GC>::Tag>;

 public:
  explicit CdsEllenTree(GlobalTestConfig* gtc) : Base(gtc) {}

  // libcds gives the tree no traversal; like our tracker-based maps, 0.
  uint64_t size() override { return 0; }
};

// ---------------------------------------------------------------------------
// Skip list

// An allocator that counts its blocks, one per allocate call: the skip list
// allocates each node with its tower as one block of bytes, which the
// element-counting CountingAllocator would count byte by byte.
template <class T, class Tag>
class BlockCountingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BlockCountingAllocator<U, Tag>;
  };

  BlockCountingAllocator() noexcept = default;
  template <class U>
  BlockCountingAllocator(const BlockCountingAllocator<U, Tag>&) noexcept {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    NodeCount<Tag>::add(1);
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    NodeCount<Tag>::add(-1);
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const BlockCountingAllocator<U, Tag>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const BlockCountingAllocator<U, Tag>&) const noexcept {
    return false;
  }
};

template <class GC>
struct CdsSkipListTraits {
  struct Tag {};  // the node counter of one GC's skip lists
  using type = typename cds::container::skip_list::make_traits<
      cds::opt::less<std::less<int>>, cds::opt::allocator<BlockCountingAllocator<int, Tag>>,
      cds::container::skip_list::random_level_generator<cds::intrusive::skip_list::xorshift16>>::
      type;
};

template <class GC>
using CdsSkipListMapOf =
    cds::container::SkipListMap<GC, int, int, typename CdsSkipListTraits<GC>::type>;

// Two hazard pointers per level and three more.
template <>
inline constexpr std::size_t kCdsHazardNeed<CdsSkipListMapOf<CdsHP>> =
    CdsSkipListMapOf<CdsHP>::c_nHazardPtrCount;

template <class GC>
class CdsSkipList : public CdsMapBase<CdsSkipListMapOf<GC>, typename CdsSkipListTraits<GC>::Tag> {
  using Base = CdsMapBase<CdsSkipListMapOf<GC>, typename CdsSkipListTraits<GC>::Tag>;

 public:
  explicit CdsSkipList(GlobalTestConfig* gtc) : Base(gtc) {}

  // Through emplace, which builds the node with its value before linking it:
  // the container's insert(key, value) links a node of a default value and
  // assigns the value afterwards, so that a concurrent get or remove could
  // return the default.
  bool insert(int key, int val, int tid) override {
    (void)tid;
    cdsAttachThisThread();
    return this->map.emplace(int{key}, val);
  }

  // Walks level 0; for a quiescent map only.
  uint64_t size() override {
    cdsAttachThisThread();
    uint64_t n = 0;
    for (auto it = this->map.begin(); it != this->map.end(); ++it) n++;
    return n;
  }
};

// ---------------------------------------------------------------------------
// Factories

template <class GC>
class CdsMichaelHashMapFactory : public RideableFactory {
 public:
  CdsMichaelHashMap<GC>* build(GlobalTestConfig* gtc) override {
    const std::string name = std::string("CdsMichaelHashMap") + CdsSchemeName<GC>::value;
    return new CdsMichaelHashMap<GC>(gtc, peerBucketCount(gtc, name.c_str()));
  }
};

template <class GC>
class CdsMichaelListFactory : public RideableFactory {
 public:
  CdsMichaelList<GC>* build(GlobalTestConfig* gtc) override { return new CdsMichaelList<GC>(gtc); }
};

template <class GC>
class CdsEllenTreeFactory : public RideableFactory {
 public:
  CdsEllenTree<GC>* build(GlobalTestConfig* gtc) override { return new CdsEllenTree<GC>(gtc); }
};

template <class GC>
class CdsSkipListFactory : public RideableFactory {
 public:
  CdsSkipList<GC>* build(GlobalTestConfig* gtc) override { return new CdsSkipList<GC>(gtc); }
};

}  // namespace peers
