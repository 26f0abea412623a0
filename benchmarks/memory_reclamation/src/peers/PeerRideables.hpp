// The peer maps of peerbench, in registration order: the -r index of each is
// its position in this table, and -h lists them in this order.
//
//   0  Unused                 placeholder, as in reclaimbench
//   1  CdsMichaelHashMapHP    libcds Michael hash map over hazard pointers
//   2  CdsMichaelHashMapDHP   ... over dynamic hazard pointers
//   3  CdsMichaelHashMapRCU   ... over libcds's buffered user-space RCU
//   4  CdsMichaelListHP       libcds Michael ordered list, the same three
//   5  CdsMichaelListDHP
//   6  CdsMichaelListRCU
//   7  CdsEllenBinTreeHP      libcds Ellen et al. external tree, the same three
//   8  CdsEllenBinTreeDHP
//   9  CdsEllenBinTreeRCU
//  10  UrcuLfhtMB             liburcu cds_lfht, memory-barrier flavour
//  11  UrcuLfhtQSBR           liburcu cds_lfht, QSBR flavour
//  12  CdsSkipListHP          libcds skip list (at most 16 levels), HP, DHP, RCU
//  13  CdsSkipListDHP
//  14  CdsSkipListRCU
//
// The hash maps take their bucket count from "prefill" (rounded up to a power
// of two); the lists and trees read no key.
#pragma once

#include <cstdint>

#include "CustomTests.hpp"
#include "LibcdsMaps.hpp"
#include "TestConfig.hpp"
#include "UrcuMaps.hpp"

namespace peers {

inline void registerPeerRideables(GlobalTestConfig* g) {
  g->addRideableOption(nullptr, "Unused");
  g->addRideableOption(new CdsMichaelHashMapFactory<CdsHP>(), "CdsMichaelHashMapHP");
  g->addRideableOption(new CdsMichaelHashMapFactory<CdsDHP>(), "CdsMichaelHashMapDHP");
  g->addRideableOption(new CdsMichaelHashMapFactory<CdsRCU>(), "CdsMichaelHashMapRCU");
  g->addRideableOption(new CdsMichaelListFactory<CdsHP>(), "CdsMichaelListHP");
  g->addRideableOption(new CdsMichaelListFactory<CdsDHP>(), "CdsMichaelListDHP");
  g->addRideableOption(new CdsMichaelListFactory<CdsRCU>(), "CdsMichaelListRCU");
  g->addRideableOption(new CdsEllenTreeFactory<CdsHP>(), "CdsEllenBinTreeHP");
  g->addRideableOption(new CdsEllenTreeFactory<CdsDHP>(), "CdsEllenBinTreeDHP");
  g->addRideableOption(new CdsEllenTreeFactory<CdsRCU>(), "CdsEllenBinTreeRCU");
  g->addRideableOption(new UrcuLfhtFactory<UrcuMB>(), "UrcuLfhtMB");
  g->addRideableOption(new UrcuLfhtFactory<UrcuQSBR>(), "UrcuLfhtQSBR");
  g->addRideableOption(new CdsSkipListFactory<CdsHP>(), "CdsSkipListHP");
  g->addRideableOption(new CdsSkipListFactory<CdsDHP>(), "CdsSkipListDHP");
  g->addRideableOption(new CdsSkipListFactory<CdsRCU>(), "CdsSkipListRCU");
}

// What a prefilled key and a bucket of each peer cost, by -r index, allocator
// overhead included, rounded up: a list node of key, value and link (libcds)
// or of link, hash, key, value and call_rcu head (liburcu); a tree key is a
// leaf and an inner node. Rough figures: they only decide whether a prefill
// can fit at all.
inline MapFootprint peerFootprintOf(int rideable) {
  if (rideable >= 1 && rideable <= 3) return {48, 16};    // libcds hash maps
  if (rideable >= 4 && rideable <= 6) return {48, 0};     // libcds lists
  if (rideable >= 7 && rideable <= 9) return {144, 0};    // libcds trees
  if (rideable >= 10 && rideable <= 11) return {64, 16};  // liburcu tables
  if (rideable >= 12 && rideable <= 14) return {80, 0};   // libcds skip lists
  return {};
}

}  // namespace peers
