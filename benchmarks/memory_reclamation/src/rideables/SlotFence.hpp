// The "fence" setting of the snapshot maps: which fence policy the
// announcement-slot manager (acquire_retire) is built with.
//
//   "symmetric" (or unset): the manager as the library's default builds it,
//     a seq_cst announcement on every protected read.
//   "asymmetric": the manager with orbel::fence::asymmetric_fence, a release
//     announcement and a process-wide membarrier at the start of each scan.
//     The process registers for the system call before the map is built; a
//     kernel that lacks or refuses it stops the run (no fallback). Under
//     ThreadSanitizer, which cannot see the call's barrier, the symmetric
//     manager runs instead, and a note on standard error says so.
//
// The setting selects a different manager type, so each snapshot factory
// over acquire_retire instantiates its map twice; the maps over the other
// managers have no announcement to fence and ignore the setting (the
// reading and its messages are those of FenceSetting.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "FenceSetting.hpp"
#include "Rideable.hpp"
#include "orbel/internal/asymmetric_fence.hpp"
#include "orbel/internal/smr/acquire_retire.hpp"
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"
#include "orbel/internal/smr/acquire_retire_ibr.hpp"

namespace rc_maps {

// The announcement-slot manager with the light fence, otherwise as the
// default one (7 snapshot slots, eject delay 2).
template <class T>
using acquire_retire_asymmetric =
    orbel::internal::acquire_retire<T, 7, 2, orbel::fence::asymmetric_fence>;

// The table of the counted maps' managers: one row per manager of the
// reference-counting library that the snapshot maps are built over. A row
// gives
//   suffix        what the manager adds to a map's name in the -h listing
//                 (the messages name the rideable as the listing does);
//   offers_fence  whether "fence" applies: only the announcement-slot
//                 manager has a fence on every read to choose;
//   mirrors       the tracker (TrackerSchemes.hpp) whose way of protecting
//                 a reader the manager follows, which the figures compare
//                 it with (counted_schemes_csv below).
// The guard a map opens is the manager's own (RcMapReads.hpp), so the row
// need not name it. A manager without a row does not compile: there is no
// default suffix that would give its maps another manager's name.
template <template <typename> class M>
struct ManagerRow;

template <>
struct ManagerRow<orbel::internal::acquire_retire> {
  static constexpr const char* suffix = "RCHP";
  static constexpr const char* mirrors = "Hazard";
  static constexpr bool offers_fence = true;
};
template <>
struct ManagerRow<orbel::internal::acquire_retire_ebr> {
  static constexpr const char* suffix = "RCEBR";
  static constexpr const char* mirrors = "RCU";
  static constexpr bool offers_fence = false;
};
template <>
struct ManagerRow<orbel::internal::acquire_retire_ibr> {
  static constexpr const char* suffix = "RCIBR";
  static constexpr const char* mirrors = "Range_new";
  static constexpr bool offers_fence = false;
};
template <>
struct ManagerRow<orbel::internal::acquire_retire_hyaline> {
  static constexpr const char* suffix = "RCHyaline";
  static constexpr const char* mirrors = "Hyaline";
  static constexpr bool offers_fence = false;
};

template <template <typename> class... Ms>
struct ManagerList {};

// The managers, in the order of the listing: the benchmark registers each
// snapshot map over each of them in this order.
using ManagerRows =
    ManagerList<orbel::internal::acquire_retire, orbel::internal::acquire_retire_ebr,
                orbel::internal::acquire_retire_ibr, orbel::internal::acquire_retire_hyaline>;

template <template <typename> class M>
inline constexpr const char* kManagerSuffix = ManagerRow<M>::suffix;

// No two rows share a suffix (two managers' maps would share a name).
template <template <typename> class... Ms>
constexpr bool suffixes_distinct(ManagerList<Ms...>*) {
  const std::string_view suffixes[] = {ManagerRow<Ms>::suffix...};
  for (std::size_t i = 0; i < sizeof...(Ms); i++) {
    for (std::size_t j = i + 1; j < sizeof...(Ms); j++) {
      if (suffixes[i] == suffixes[j]) return false;
    }
  }
  return true;
}
static_assert(suffixes_distinct(static_cast<ManagerRows*>(nullptr)),
              "two managers of the table share a suffix");

template <template <typename> class M>
inline constexpr bool kOffersFence = ManagerRow<M>::offers_fence;

// The counted schemes as CSV, for the scripts (reclaimbench
// --list-counted): the plain counted maps ("RC", no manager, mirroring no
// tracker), then one row per manager of the table, in its order.
template <template <typename> class... Ms>
std::string counted_schemes_csv(ManagerList<Ms...>*) {
  std::string csv = "suffix,mirrors,fence_choice\nRC,,no\n";
  ((csv += std::string(ManagerRow<Ms>::suffix) + "," + ManagerRow<Ms>::mirrors + "," +
           (ManagerRow<Ms>::offers_fence ? "yes" : "no") + "\n"),
   ...);
  return csv;
}
inline std::string counted_schemes_csv() {
  return counted_schemes_csv(static_cast<ManagerRows*>(nullptr));
}

// A factory's build over its manager M: make.template operator()<Manager>()
// builds the map over Manager; that is M, or the light-fence slot manager
// when "fence" asks for it and M has slots. structure: the rideable's name
// without the manager's suffix (the messages name the rideable as -h does).
template <template <typename> class M, class Make>
Rideable* buildWithFenceSetting(GlobalTestConfig* gtc, const char* structure, Make make) {
  const std::string name = std::string(structure) + kManagerSuffix<M>;
  if (asymmetricFenceFromConfig(gtc, name, kOffersFence<M>)) {
    if constexpr (kOffersFence<M>) return make.template operator()<acquire_retire_asymmetric>();
  }
  return make.template operator()<M>();
}

}  // namespace rc_maps
