// The skip list, the Ellen et al. tree and Harris's list.
#include "AddRideables.hpp"
#include "EllenTree.hpp"
#include "HarrisList.hpp"
#include "SkipList.hpp"

namespace map_registry {

void addOrderedMaps(GlobalTestConfig* g) {
  g->addRideableOption(new SkipListFactory<int, int>(), "SkipList");
  g->addRideableOption(new EllenTreeFactory<int, int>(), "EllenTree");
  g->addRideableOption(new HarrisListFactory<int, int>(), "HarrisList");
}

}  // namespace map_registry
