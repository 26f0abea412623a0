// What a map tells the workload so that it can count the memory its scheme
// holds back: the nodes that are allocated but hold no key, because they were
// removed and are waiting for reclamation.
//
// With k keys in the map and nothing retired, a map holds live_nodes(k)
// nodes: one per key in the hash maps and lists (the bucket heads are links,
// not nodes); a leaf and a routing node per key in the trees, plus the five
// sentinel nodes every tree starts with. get_allocated (RUnorderedMap) minus
// live_nodes(keys) is then the held-back count, and node_bytes converts it to
// memory.
//
// Maps implement it next to their map interface; the workload finds it with
// dynamic_cast from the Rideable* the harness built.
#pragma once

#include <cstdint>

#include "Rideable.hpp"

class RNodeAccounting : public virtual Rideable {
 public:
  // Bytes of the block one node occupies as its scheme allocates it: the node
  // with the tracker's header (a birth era) or with the counted object's
  // counts. The allocator's own bookkeeping is not included.
  virtual int64_t node_bytes() = 0;
  // Nodes the map holds with `keys` keys when nothing retired is left.
  virtual int64_t live_nodes(int64_t keys) = 0;
};
