// The hash maps and the sorted lists: the tracker-based ones and their
// counted families.
#include "AddRideables.hpp"
#include "LinkList.hpp"
#include "SortedUnorderedMap.hpp"
#include "SortedUnorderedMapRC.hpp"
#include "SortedUnorderedMapRCSS.hpp"

namespace map_registry {

void addHashMapsAndLists(GlobalTestConfig* g) {
  g->addRideableOption(new SortedUnorderedMapFactory<int, int>(), "SortedUnorderedMap");
  g->addRideableOption(new SortedUnorderedMapRCFactory<int, int>(), "SortedUnorderedMapRC");
  addRideableOptions<SortedUnorderedMapRCSSFactory>(g, "SortedUnorderedMap");
  g->addRideableOption(new LinkListFactory<int, int>(), "LinkList");
  g->addRideableOption(new LinkListRCFactory<int, int>(), "LinkedListRC");
  addRideableOptions<LinkListRCSSFactory>(g, "LinkList");
}

}  // namespace map_registry
