// The key-value map interface that the benchmark's workloads drive.
//
// Every map of the benchmark (tracker-based and reference-counted hash maps,
// lists and trees) implements it. Tests find it with dynamic_cast from the
// Rideable* that the harness built, so Rideable is a virtual base: a class
// that is also an ROrderedMap keeps a single Rideable subobject.
//
// Return conventions shared by every map:
//   get      the stored value, or an empty optional when the key is absent;
//   insert   adds the key when absent and returns true; a present key gives
//            false and the stored value is not overwritten;
//   remove   deletes the key and returns its value, or an empty optional;
//   put, replace  part of the interface but not implemented by any map of
//            this system: an empty optional, the map unchanged;
//   size     a count found by a traversal (0 in the tracker-based maps); not
//            safe against concurrent updates;
//   get_allocated  nodes allocated and not yet freed, summed over all threads
//            (removed nodes still waiting for reclamation count); approximate
//            while updates run.
// tid is the caller's thread index, 0 .. actual_task_num (the extra thread of
// the launch included).
#pragma once

#include <cstdint>
#include <optional>

#include "Rideable.hpp"

template <class K, class V>
class RUnorderedMap : public virtual Rideable {
 public:
  virtual std::optional<V> get(K key, int tid) = 0;
  virtual std::optional<V> put(K key, V val, int tid) = 0;
  virtual bool insert(K key, V val, int tid) = 0;
  virtual std::optional<V> remove(K key, int tid) = 0;
  virtual std::optional<V> replace(K key, V val, int tid) = 0;
  virtual uint64_t size() = 0;
  virtual int64_t get_allocated() = 0;
};
