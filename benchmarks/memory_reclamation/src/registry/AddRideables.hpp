// What the registration files of reclaimbench's maps share: a rideable per
// manager of the counted family of one map.
#pragma once

#include <string>

#include "SlotFence.hpp"
#include "TestConfig.hpp"

namespace map_registry {

// Registers the snapshot-pointer family of one map over every manager of
// the reference-counting library (the rows of rc_maps::ManagerRows, in
// order), named by the manager's suffix; each map opens its manager's own
// guard.
template <template <class, class, template <class> class, class = void> class FactoryType,
          template <typename> class... Ms>
void addRideableOptionsOver(GlobalTestConfig* testConfig, const std::string& ds_name,
                            rc_maps::ManagerList<Ms...>*) {
  (testConfig->addRideableOption(new FactoryType<int, int, Ms>(),
                                 (ds_name + rc_maps::kManagerSuffix<Ms>).c_str()),
   ...);
}
template <template <class, class, template <class> class, class = void> class FactoryType>
void addRideableOptions(GlobalTestConfig* testConfig, const std::string& ds_name) {
  addRideableOptionsOver<FactoryType>(testConfig, ds_name,
                                      static_cast<rc_maps::ManagerRows*>(nullptr));
}

// The families, each in a file of its own so that they compile apart; the
// registration order (MapRegistry.cpp) is the program's -r numbering.
void addHashMapsAndLists(GlobalTestConfig* g);  // 1-12
void addNatarajanTrees(GlobalTestConfig* g);    // 13-18
void addOrderedMaps(GlobalTestConfig* g);       // 19-29

}  // namespace map_registry
