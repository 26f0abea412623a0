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
// managers have no announcement to fence: they take "symmetric" (what they
// are) and refuse "asymmetric".
#pragma once

#include <cstdio>
#include <string>

#include "HarnessUtils.hpp"
#include "TestConfig.hpp"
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

// Reads "fence" for the rideable called name: true when the asymmetric
// manager is to be built. Refuses (errexit) a value other than "symmetric" or
// "asymmetric", "asymmetric" for a map without a fence (offered false), and
// an asymmetric request the kernel cannot serve; under ThreadSanitizer an
// asymmetric request is answered with the symmetric manager and a note.
inline bool asymmetricFenceFromConfig(GlobalTestConfig* gtc, const std::string& name,
                                      bool offered) {
  if (gtc == nullptr) return false;
  const std::string text = gtc->getEnv("fence");
  if (text.empty()) return false;
  if (text != "symmetric" && text != "asymmetric") {
    errexit((name + ": the setting \"fence\" must be \"symmetric\" or \"asymmetric\", not \"" +
             text + "\".")
                .c_str());
  }
  if (text == "symmetric") return false;
  if (!offered) {
    errexit((name + ": the setting \"fence=asymmetric\" applies only to the maps over " +
             "announcement slots (the RCHP rideables); this map's manager announces nothing to " +
             "fence.")
                .c_str());
  }
  if (!orbel::fence::asymmetric_fence::kSeenBySanitizer) {
    std::fprintf(stderr,
                 "%s: fence=asymmetric runs the symmetric fence under ThreadSanitizer, which "
                 "cannot see the membarrier system call.\n",
                 name.c_str());
    return false;
  }
  std::string why;
  if (!orbel::fence::asymmetric_fence::prepare(&why)) {
    errexit((name + ": the setting \"fence=asymmetric\" cannot be used: " + why + ".").c_str());
  }
  return true;
}

}  // namespace rc_maps
