// The "fence" setting: which fence policy (orbel/internal/asymmetric_fence.hpp)
// a scheme that announces on every protected read is built with. Read by the
// tracker dispatcher for the trackers whose row (TrackerSchemes.hpp) has a
// fence choice and by the counted maps' factories for the announcement-slot
// manager; one reading, one set of messages for both.
//
//   absent or "symmetric": the seq_cst announcement (the default build);
//   "asymmetric": a release announcement, with a process-wide membarrier on
//     the scanning side; the process registers for the system call before
//     anything is built, and a kernel that lacks or refuses it stops the run
//     (no silent fallback). Under ThreadSanitizer, which cannot see the call,
//     the symmetric policy runs and a note on standard error says so.
//
// Any other value is refused, also by a scheme without announcements, which
// otherwise ignores the setting and says so.
#pragma once

#include <cstdio>
#include <string>

#include "HarnessUtils.hpp"
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

// Refuses (errexit) a "fence" value other than "symmetric" or "asymmetric";
// who: the name the message starts with.
inline void refuseBadFenceValue(const std::string& who, const std::string& value) {
  if (value == "symmetric" || value == "asymmetric") return;
  errexit((who + ": the setting \"fence\" must be \"symmetric\" or \"asymmetric\", not \"" + value +
           "\".")
              .c_str());
}

// True when `who` (the name the messages start with) is to be built with the
// asymmetric policy. offered: whether who announces on every read (has a
// fence to choose).
inline bool asymmetricFenceFromConfig(GlobalTestConfig* gtc, const std::string& who, bool offered) {
  // Looked up first: getEnv would record an empty "fence" when it is not
  // given. A given one is read through getEnv, which marks it used.
  if (gtc == nullptr || gtc->environment.find("fence") == gtc->environment.end()) return false;
  const std::string value = gtc->getEnv("fence");
  refuseBadFenceValue(who, value);
  if (!offered) {
    std::fprintf(stderr,
                 "%s: ignores the setting \"fence\" (only the trackers %s and the counted maps "
                 "over announcement slots have a fence on every read).\n",
                 who.c_str(), tracker_fenced_names().c_str());
    return false;
  }
  if (value == "symmetric") return false;
  if (!orbel::fence::asymmetric_fence::kSeenBySanitizer) {
    std::fprintf(stderr,
                 "%s: fence=asymmetric runs the symmetric fence under ThreadSanitizer, which "
                 "cannot see the membarrier system call.\n",
                 who.c_str());
    return false;
  }
  std::string why;
  if (!orbel::fence::asymmetric_fence::prepare(&why)) {
    errexit((who + ": the setting \"fence=asymmetric\" cannot be used: " + why + ".").c_str());
  }
  return true;
}
