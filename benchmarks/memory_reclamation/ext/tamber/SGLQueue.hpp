// A queue protected by one global test-and-set lock: the baseline rideable of
// the harness program.
//
// The lock word holds -1 when free and the holder's tid otherwise, so a
// release by a thread that does not hold the lock is caught by an assertion.
// The lock is not re-entrant.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <list>

#include "RContainer.hpp"

class SGLQueue : public RQueue {
 public:
  SGLQueue() : q(new std::list<int>()), lk(-1) {}
  // A copy of *contents in the same order; the caller keeps contents.
  explicit SGLQueue(std::list<int>* contents) : q(new std::list<int>(*contents)), lk(-1) {}
  ~SGLQueue() override { delete q; }
  SGLQueue(const SGLQueue&) = delete;
  SGLQueue& operator=(const SGLQueue&) = delete;

  int32_t dequeue(int tid) override {
    lockAcquire(tid);
    int32_t v = 0;
    if (!q->empty()) {
      v = q->front();
      q->pop_front();
    }
    lockRelease(tid);
    return v;
  }

  void enqueue(int32_t val, int tid) override {
    lockAcquire(tid);
    q->push_back(val);
    lockRelease(tid);
  }

  // The baseline's lock: every retry is a strong compare-and-swap, with no
  // pause and no yield between retries. Waiters keep taking the lock word's
  // cache line from the holder, and with more threads than cores a waiter
  // spins through its time slice while the preempted holder waits: that cost
  // is what the baseline shows.
  void lockAcquire(int32_t tid) {
    int expected = -1;
    // Sequentially consistent, so it also acquires: the holder sees every
    // change to q made before the previous holder's release store. A failed
    // exchange leaves the holder's tid in expected; it is reset before the
    // next try.
    while (!lk.compare_exchange_strong(expected, tid)) expected = -1;
    assert(lk.load() == tid);
  }

  void lockRelease(int32_t tid) {
    (void)tid;  // only the assertion reads it
    assert(lk == tid);
    // Release: publishes this holder's changes to q to the next acquirer.
    lk.store(-1, std::memory_order_release);
  }

  std::list<int>* q;    // front = oldest; accessed only while holding lk
  std::atomic<int> lk;  // -1 when free, else the holder's tid
};

class SGLQueueFactory : public RContainerFactory {
 public:
  SGLQueue* build(GlobalTestConfig* gtc) override {
    (void)gtc;
    return new SGLQueue();
  }
};
