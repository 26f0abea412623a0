// The Natarajan-Mittal tree: the tracker-based one and its counted family.
#include "AddRideables.hpp"
#include "NatarajanTree.hpp"
#include "NatarajanTreeRC.hpp"
#include "NatarajanTreeRCSS.hpp"

namespace map_registry {

void addNatarajanTrees(GlobalTestConfig* g) {
  g->addRideableOption(new NatarajanTreeFactory<int, int>(), "NatarajanTree");
  g->addRideableOption(new NatarajanTreeRCFactory<int, int>(), "NatarajanTreeRC");
  addRideableOptions<NatarajanTreeRCSSFactory>(g, "NatarajanTree");
}

}  // namespace map_registry
