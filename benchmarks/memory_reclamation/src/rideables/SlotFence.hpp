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

#include <string>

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

// The suffix of the rideable names (-h) by manager: the messages name the
// rideable as the listing does.
template <template <typename> class M>
inline constexpr const char* kManagerSuffix = "RC";
template <>
inline constexpr const char* kManagerSuffix<orbel::internal::acquire_retire> = "RCHP";
template <>
inline constexpr const char* kManagerSuffix<orbel::internal::acquire_retire_ebr> = "RCEBR";
template <>
inline constexpr const char* kManagerSuffix<orbel::internal::acquire_retire_ibr> = "RCIBR";
template <>
inline constexpr const char* kManagerSuffix<orbel::internal::acquire_retire_hyaline> = "RCHyaline";

// Whether a snapshot map over M offers the setting: only the default
// announcement-slot manager has a fence to choose.
template <template <typename> class M>
inline constexpr bool kOffersFence = false;
template <>
inline constexpr bool kOffersFence<orbel::internal::acquire_retire> = true;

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
