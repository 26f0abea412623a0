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
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "HarnessUtils.hpp"
#include "TestConfig.hpp"

namespace map_config_detail {

// Parses a whole base-10 int (optional sign, no blanks, nothing after it).
inline bool parseWholeInt(const std::string& s, int& out) {
  if (s.empty() || !(s[0] == '+' || s[0] == '-' || (s[0] >= '0' && s[0] <= '9'))) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

}  // namespace map_config_detail

// The bucket count of a hash map built by mapName's factory: the value of
// "prefill", at least 1. Refuses anything else through errexit.
inline int bucketCountFromPrefill(GlobalTestConfig* gtc, const char* mapName) {
  std::string text = gtc->getEnv("prefill");
  std::string how = " (give the number of buckets with -d prefill=<n>, n at least 1)";
  int n = 0;
  if (text.empty()) {
    errexit((std::string(mapName) +
             ": the bucket count is read from \"prefill\", which is not set" + how)
                .c_str());
  }
  if (!map_config_detail::parseWholeInt(text, n)) {
    errexit((std::string(mapName) + ": \"prefill\" = \"" + text +
             "\" is not a whole number, so it gives no bucket count" + how)
                .c_str());
  }
  if (n < 1) {
    errexit((std::string(mapName) + ": \"prefill\" = \"" + text +
             "\" gives no bucket; a hash map needs at least one" + how)
                .c_str());
  }
  return n;
}

// The integer value of key, or dflt when the key is unset or empty.
inline int intFromConfig(GlobalTestConfig* gtc, const char* key, int dflt, const char* mapName) {
  std::string text = gtc->getEnv(key);
  if (text.empty()) return dflt;
  int v = 0;
  if (!map_config_detail::parseWholeInt(text, v)) {
    errexit((std::string(mapName) + ": \"" + key + "\" = \"" + text +
             "\" is not a whole number (give it with -d " + key + "=<n>)")
                .c_str());
  }
  return v;
}
