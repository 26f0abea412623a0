// The skip list, the Ellen et al. tree and Harris's list, and the counted
// families of the skip list and the Ellen et al. tree.
#include "AddRideables.hpp"
#include "EllenTree.hpp"
#include "EllenTreeRCSS.hpp"
#include "HarrisList.hpp"
#include "SkipList.hpp"
#include "SkipListRCSS.hpp"

namespace map_registry {

void addOrderedMaps(GlobalTestConfig* g) {
  g->addRideableOption(new SkipListFactory<int, int>(), "SkipList");
  g->addRideableOption(new EllenTreeFactory<int, int>(), "EllenTree");
  g->addRideableOption(new HarrisListFactory<int, int>(), "HarrisList");
  addRideableOptions<SkipListRCSSFactory>(g, "SkipList");
  addRideableOptions<EllenTreeRCSSFactory>(g, "EllenTree");
}

}  // namespace map_registry
