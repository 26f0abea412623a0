// Container interfaces that the default tests expect of a rideable.
//
// Interfaces that a class may combine derive from their parent as a public
// virtual base, so a class that is both an RQueue and an RStack keeps a single
// Rideable and a single RContainer subobject. Values are int32_t; 0 is the
// answer of a remove on an empty container.
#pragma once

#include <cstdint>

#include "Rideable.hpp"

class RContainer : public virtual Rideable {
 public:
  // The removed value, or 0 when there was nothing to remove.
  virtual int32_t remove(int tid) = 0;
  virtual void insert(int32_t val, int tid) = 0;
};

class RContainerFactory : public virtual RideableFactory {
 public:
  RContainer* build(GlobalTestConfig* gtc) override = 0;
};

class RQueue : public virtual RContainer {
 public:
  virtual int32_t dequeue(int tid) = 0;
  virtual void enqueue(int32_t val, int tid) = 0;
  int32_t remove(int tid) override { return dequeue(tid); }
  void insert(int32_t val, int tid) override { enqueue(val, tid); }
};

class RStack : public virtual RContainer {
 public:
  virtual int32_t pop(int tid) = 0;
  virtual void push(int32_t val, int tid) = 0;
  int32_t remove(int tid) override { return pop(tid); }
  void insert(int32_t val, int tid) override { push(val, tid); }
};

// A marker: no operation of its own is called anywhere.
class RPriorityQueue : public virtual RContainer {};

class RMap : public virtual Rideable {
 public:
  virtual void put(int32_t key, int32_t val, int tid) = 0;
  // The value stored under key, or 0 when the key was absent.
  virtual int32_t remove(int32_t key, int tid) = 0;
};

class RAllocator : public Rideable {
 public:
  // A block owned by the caller until any thread hands it back with freeBlock.
  virtual void* allocBlock(int tid) = 0;
  virtual void freeBlock(void* p, int tid) = 0;
};
