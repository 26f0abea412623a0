// Reading the maps' configuration keys, shared by every map family.
//
// bucketCountFromPrefill: the hash-map factories take their bucket count from
// "prefill" (the object-retire workload writes its prefill count there before
// it builds the map, so the map gets one bucket per prefilled key). A map
// without buckets could not choose a bucket (the choice divides by the count),
// so an unset, non-numeric or non-positive "prefill" is refused through
// errexit with a message that says how to set it; no default is invented,
// because the bucket count shapes every figure the benchmark reports.
//
// intFromConfig: an integer key with a default for an empty value ("epochf",
// "emptyf"); text that is not a whole number is refused through errexit. The
// value is returned as given, also when zero or negative: the reclamation
// schemes decide which values they accept.
//
// bucketLayoutFromConfig: the layout of a hash map's bucket heads, "buckets"
// = "padded" (the default, also for an unset key) or "compact"
// (BucketHeads.hpp); any other value is refused through errexit.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "BucketHeads.hpp"
#include "HarnessUtils.hpp"
#include "TestConfig.hpp"

// The bucket count of a hash map built by mapName's factory: the value of
// "prefill", at least 1. Refuses anything else through errexit.
inline int bucketCountFromPrefill(GlobalTestConfig* gtc, const char* mapName) {
  const std::string text = gtc->getEnv("prefill");
  const std::string how = "It gives the number of buckets: -d prefill=<n>.";
  if (text.empty()) {
    errexit((std::string(mapName) +
             ": the bucket count is read from the setting \"prefill\", which is not set. " + how)
                .c_str());
  }
  return static_cast<int>(settingWholeNumber(mapName, "prefill", text, 1, INT_MAX, how));
}

// The integer value of key, or dflt when the key is unset or empty.
inline int intFromConfig(GlobalTestConfig* gtc, const char* key, int dflt, const char* mapName) {
  const std::string text = gtc->getEnv(key);
  if (text.empty()) return dflt;
  return static_cast<int>(settingWholeNumber(mapName, key, text, INT_MIN, INT_MAX,
                                             std::string("Give it with -d ") + key + "=<n>."));
}

// The bucket-head layout that mapName's factory builds: "buckets" unset or
// "padded" gives the padded cells, "compact" the heads side by side. A
// configuration-less build (tests) gets the default.
inline BucketLayout bucketLayoutFromConfig(GlobalTestConfig* gtc, const char* mapName) {
  if (gtc == nullptr) return BucketLayout::padded;
  const std::string text = gtc->getEnv("buckets");
  if (text.empty() || text == "padded") return BucketLayout::padded;
  if (text == "compact") return BucketLayout::compact;
  errexit((std::string(mapName) + ": the setting \"buckets\" must be \"padded\" (one 128-byte " +
           "cell per bucket head, the default) or \"compact\" (8-byte heads side by side), " +
           "not \"" + text + "\".")
              .c_str());
}
