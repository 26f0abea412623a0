// The peer maps as a typed-test list. Each case names the map and factory,
// says whether it is a hash table (with buckets from "prefill"), and drains
// its scheme: frees, from the calling thread, every node retired so far that
// no thread protects any more (a hazard-pointer scan, an RCU grace period),
// so that a test can compare the live-node count with the map's contents.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

#include "LibcdsMaps.hpp"
#include "UrcuMaps.hpp"

namespace peer_test {

template <class GC>
struct CdsDrain {
  // A hazard-pointer scan frees the calling thread's retired nodes; those
  // that an exited thread left in its record wait until a later thread
  // adopts the record. An RCU drain frees everything retired so far.
  static constexpr bool kFreesEverything = std::is_same_v<GC, peers::CdsRCU>;
  static void drain() {
    peers::cdsAttachThisThread();
    // HP and DHP scan the calling thread's retired nodes and help with those
    // of detached threads; RCU waits for a grace period and frees its buffer.
    GC::force_dispose();
  }
};

template <class F>
struct UrcuDrain {
  static constexpr bool kFreesEverything = true;
  static void drain() {
    peers::urcuRegisterThisThread<F>();
    // A barrier waits for every queued callback; it may not run inside a
    // read-side section, which an online QSBR thread is in.
    F::offline();
    F::barrier();
    F::online();
  }
};

// NodesPerKey: nodes a stored key costs (a tree's leaf and inner node).
template <class M, class Fac, bool Hash, class Drain, int NodesPerKey = 1>
struct PeerCase {
  using Map = M;
  using Factory = Fac;
  static constexpr bool kHash = Hash;
  static constexpr int kNodesPerKey = NodesPerKey;
  // The trees are the maps whose keys cost two nodes.
  static constexpr bool kTree = NodesPerKey == 2;
  static constexpr bool kLibcds = !std::is_same_v<Drain, UrcuDrain<peers::UrcuMB>> &&
                                  !std::is_same_v<Drain, UrcuDrain<peers::UrcuQSBR>>;
  static constexpr bool kDrainFreesEverything = Drain::kFreesEverything;
  static void drain() { Drain::drain(); }
};

using peers::CdsDHP;
using peers::CdsHP;
using peers::CdsRCU;

using AllPeers = ::testing::Types<
    PeerCase<peers::CdsMichaelHashMap<CdsHP>, peers::CdsMichaelHashMapFactory<CdsHP>, true,
             CdsDrain<CdsHP>>,
    PeerCase<peers::CdsMichaelHashMap<CdsDHP>, peers::CdsMichaelHashMapFactory<CdsDHP>, true,
             CdsDrain<CdsDHP>>,
    PeerCase<peers::CdsMichaelHashMap<CdsRCU>, peers::CdsMichaelHashMapFactory<CdsRCU>, true,
             CdsDrain<CdsRCU>>,
    PeerCase<peers::CdsMichaelList<CdsHP>, peers::CdsMichaelListFactory<CdsHP>, false,
             CdsDrain<CdsHP>>,
    PeerCase<peers::CdsMichaelList<CdsDHP>, peers::CdsMichaelListFactory<CdsDHP>, false,
             CdsDrain<CdsDHP>>,
    PeerCase<peers::CdsMichaelList<CdsRCU>, peers::CdsMichaelListFactory<CdsRCU>, false,
             CdsDrain<CdsRCU>>,
    PeerCase<peers::CdsEllenTree<CdsHP>, peers::CdsEllenTreeFactory<CdsHP>, false, CdsDrain<CdsHP>,
             2>,
    PeerCase<peers::CdsEllenTree<CdsDHP>, peers::CdsEllenTreeFactory<CdsDHP>, false,
             CdsDrain<CdsDHP>, 2>,
    PeerCase<peers::CdsEllenTree<CdsRCU>, peers::CdsEllenTreeFactory<CdsRCU>, false,
             CdsDrain<CdsRCU>, 2>,
    PeerCase<peers::UrcuLfhtMap<peers::UrcuMB>, peers::UrcuLfhtFactory<peers::UrcuMB>, true,
             UrcuDrain<peers::UrcuMB>>,
    PeerCase<peers::UrcuLfhtMap<peers::UrcuQSBR>, peers::UrcuLfhtFactory<peers::UrcuQSBR>, true,
             UrcuDrain<peers::UrcuQSBR>>,
    PeerCase<peers::CdsSkipList<CdsHP>, peers::CdsSkipListFactory<CdsHP>, false, CdsDrain<CdsHP>>,
    PeerCase<peers::CdsSkipList<CdsDHP>, peers::CdsSkipListFactory<CdsDHP>, false,
             CdsDrain<CdsDHP>>,
    PeerCase<peers::CdsSkipList<CdsRCU>, peers::CdsSkipListFactory<CdsRCU>, false,
             CdsDrain<CdsRCU>>>;

// The maps of one test process share libcds's hazard-pointer singleton,
// made by the first map built: it is made here first, before any test, with
// the hazard pointers of the most demanding map (the skip list).
class CdsRuntimeForEveryPeer : public ::testing::Environment {
 public:
  void SetUp() override {
    peers::CdsRuntime::require(peers::CdsRuntime::kDefaultThreads,
                               peers::kCdsHazardNeed<peers::CdsSkipListMapOf<CdsHP>>);
  }
};
inline ::testing::Environment* const kCdsRuntimeForEveryPeer =
    ::testing::AddGlobalTestEnvironment(new CdsRuntimeForEveryPeer);

// Readable names for the typed cases: the map's rideable name.
struct PeerNames {
  template <class T>
  static std::string GetName(int i) {
    static const char* const kNames[] = {
        "CdsMichaelHashMapHP", "CdsMichaelHashMapDHP", "CdsMichaelHashMapRCU", "CdsMichaelListHP",
        "CdsMichaelListDHP",   "CdsMichaelListRCU",    "CdsEllenBinTreeHP",    "CdsEllenBinTreeDHP",
        "CdsEllenBinTreeRCU",  "UrcuLfhtMB",           "UrcuLfhtQSBR",         "CdsSkipListHP",
        "CdsSkipListDHP",      "CdsSkipListRCU"};
    return kNames[i];
  }
};

}  // namespace peer_test
