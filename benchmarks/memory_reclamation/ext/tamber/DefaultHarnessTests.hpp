// Ready-made tests for any rideable that implements a container interface:
// the timed throughput workloads (InsertRemoveTest, NearEmptyTest, FAITest,
// MapUnmapTest, AllocatorChurnTest, SequentialTest) and the verification
// tests that check ordering guarantees under load (QueueVerificationTest,
// StackVerificationTest, MapVerificationTest, SequentialUnitTest).
//
// A timed execute reads gtc->finish once and repeats one operation while the
// time of day is earlier; random choices come from nextRand seeded with the
// thread's seed. Every rideable call passes the thread's tid.
//
// Per-thread tables (the verification tests' found tables, the churn test's
// leftovers) have room for every tid the launch runs, 0 .. actual_task_num,
// also when that is task_num (-t of 32 or more).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "RContainer.hpp"
#include "TestConfig.hpp"

// Values unique across threads and increasing per thread: the low tidBits
// bits name the producer, the rest count its values from 1. 0 is never
// produced before the count runs out, so it stays the empty-container answer.
class UIDGenerator {
 public:
  int taskNum;
  int tidBits;
  uint32_t inc;

  explicit UIDGenerator(int taskNum);
  uint32_t initial(int tid) const { return static_cast<uint32_t>(tid) + inc; }
  // prev's successor, or 0 once the count part would be all ones.
  uint32_t next(uint32_t prev, int tid) const;
  uint32_t count(uint32_t val) const { return val >> tidBits; }
  uint32_t id(uint32_t val) const { return val % inc; }
  // True when next can be applied k more times to val without reaching 0.
  bool hasRoom(uint32_t val, uint32_t k) const;
};

class InsertRemoveTest : public Test {
 public:
  RContainer* q = nullptr;
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
};

class NearEmptyTest : public Test {
 public:
  RContainer* q = nullptr;
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
};

// Measures a shared counter, not the rideable; it never builds one.
class FAITest : public Test {
 public:
  // Incremented by every thread with a sequentially consistent fetch-and-add.
  std::atomic<unsigned long> fai_cntr{0};
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
};

// Thread 0 runs the single-threaded body; the other threads return at once.
class SequentialTest : public Test {
 public:
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
  virtual int execute(GlobalTestConfig* gtc) = 0;
};

class MapUnmapTest : public Test {
 public:
  RMap* q = nullptr;
  UIDGenerator* ug = nullptr;
  // The identity of the prefill's keys, set by init: no thread has it.
  int prefillId = 0;
  ~MapUnmapTest() override { delete ug; }
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
};

class AllocatorChurnTest : public Test {
 public:
  RAllocator* bp = nullptr;
  // Slot tid is written by that thread at the end of execute and read by
  // cleanup after the threads are joined.
  std::vector<std::list<void*>*> leftovers;
  // The lists only; the blocks in them belong to the allocator.
  ~AllocatorChurnTest() override {
    for (auto* held : leftovers) delete held;
  }
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
};

class QueueVerificationTest : public Test {
 public:
  RContainer* q = nullptr;
  std::atomic<bool> passed{true};
  UIDGenerator* ug = nullptr;
  ~QueueVerificationTest() override { delete ug; }
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
};

// Alternating phases: every running thread pushes opsPerPhase values, then
// all drain the stack until each finds it empty, with barriers between the
// phases. Within one draining phase the counts a thread pops from one
// producer must strictly decrease.
class StackVerificationTest : public Test {
 public:
  RStack* q = nullptr;
  std::atomic<bool> passed{true};
  // Written by thread 0 between two barriers of a phase change, read by all
  // after the second.
  std::atomic<bool> done{false};
  UIDGenerator* ug = nullptr;
  // For every running thread, actual_task_num + 1 participants.
  pthread_barrier_t pthread_barrier;
  int opsPerPhase = 5000;
  std::atomic<int> phaseCount{0};
  // Set by a thread whose values would run out within the next insertion
  // phase; read by thread 0 between the same barriers as done.
  std::atomic<bool> exhausted{false};

  ~StackVerificationTest() override;
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
  void barrier();

 private:
  int participants = 0;
  bool barrierReady = false;
};

// Each thread stores its own keys and removes the keys of the next thread
// index; a key is stored as its own value.
class MapVerificationTest : public Test {
 public:
  RMap* q = nullptr;
  std::atomic<bool> passed{true};
  UIDGenerator* ug = nullptr;
  ~MapVerificationTest() override { delete ug; }
  void init(GlobalTestConfig* gtc) override;
  void cleanup(GlobalTestConfig* gtc) override;
  int execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) override;
};

// Base of single-threaded unit tests of a rideable: execute(gtc) checks with
// verify, cleanup records the verdict and calls clean.
class SequentialUnitTest : public SequentialTest {
 public:
  // Starts true; only thread 0 runs the body, so a plain flag suffices.
  bool passed = true;
  void cleanup(GlobalTestConfig* gtc) override;
  virtual void clean(GlobalTestConfig* gtc) = 0;
  void verify(bool stmt) {
    if (!stmt) passed = false;
  }
};
