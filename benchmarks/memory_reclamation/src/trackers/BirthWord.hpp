// The node block with a birth word, shared by the interval schemes
// (RangeTrackerNew, HETracker): sizeof(T) bytes for the node, followed by
// the 8-byte epoch of its allocation. The data structure never touches the
// birth word; it is written before the node is published and read after it
// is unlinked, so plain accesses suffice (the publishing compare-and-swap
// orders them). memcpy keeps the access well defined whatever alignof(T).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Bytes of one such block.
template <class T>
constexpr std::size_t birth_block_bytes() {
  return sizeof(T) + sizeof(uint64_t);
}

template <class T>
inline void* alloc_with_birth(uint64_t birth) {
  void* block = malloc(birth_block_bytes<T>());
  if (block != nullptr) {
    std::memcpy(static_cast<char*>(block) + sizeof(T), &birth, sizeof(birth));
  }
  return block;
}

template <class T>
inline uint64_t read_birth(const T* obj) {
  uint64_t birth;
  std::memcpy(&birth, reinterpret_cast<const char*>(obj) + sizeof(T), sizeof(birth));
  return birth;
}
