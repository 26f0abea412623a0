// The ordered map interface: an RUnorderedMap with range queries. The trees
// implement it; the hash maps and lists do not.
#pragma once

#include <map>

#include "RUnorderedMap.hpp"

template <class K, class V>
class ROrderedMap : public virtual RUnorderedMap<K, V> {
 public:
  // The pairs whose keys lie in the closed range [key1, key2], in key order;
  // len receives their number. When key2 < key1 the result is empty and len
  // is left as it was.
  virtual std::map<K, V> rangeQuery(K key1, K key2, int& len, int tid) = 0;
};
