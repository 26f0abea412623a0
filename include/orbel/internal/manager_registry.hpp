#pragma once
// The exit drain of the manager singletons.
//
// Every manager singleton of the process is registered here when it is
// created, and none is ever destroyed. At exit, at the point where the first
// singleton would have been destroyed had it been an ordinary static object,
// one drain carries out every operation still queued in any of them, round
// after round, until all are empty: disposing a node of one type may retire
// work into the manager of another type (a node that holds a location of
// another node type), so draining manager by manager in some fixed order
// could hand work to a manager that was already gone. After the drain each
// manager is switched to carry out every later retirement at once, for the
// locations that are destroyed later still (globals constructed before the
// first manager existed).
#include <atomic>
#include <cstdlib>

namespace orbel::internal {

class manager_registry {
 public:
  // The manager's side of the exit drain.
  struct entry {
    void* manager;
    // Carries out everything queued in the manager, ignoring protection;
    // returns whether there was anything.
    bool (*drain)(void* manager);
    // Switches the manager to carry out each later retirement at once.
    void (*settle)(void* manager);
    entry* next = nullptr;
  };

  // Adds a manager singleton; the first call arranges the exit drain.
  // Lock-free: managers are created by whichever thread first uses their node
  // type, possibly several at once.
  static void add(entry* e) {
    static const bool arranged = [] {
      std::atexit(&drain_all);
      return true;
    }();
    (void)arranged;
    // A manager first used during the exit drain itself, or after it, is
    // settled at once: no drain will come for it. (mr:R3), relaxed.
    if (exited().load(std::memory_order_relaxed)) e->settle(e->manager);
    // [mr:R1] Release, paired with the acquire of (mr:R2): the entry's fields are
    // written before it is published.
    entry* head = list().load(std::memory_order_relaxed);
    do {
      e->next = head;
    } while (!list().compare_exchange_weak(head, e, std::memory_order_release,
                                           std::memory_order_relaxed));
  }

  // Drains every registered manager until none has anything queued, then
  // settles them all. Runs at exit, when no other thread uses the library.
  static void drain_all() {
    // The list is read afresh each round: a destructor run by the drain may
    // create a manager that did not exist before. [mr:R2] Acquire, paired with
    // (mr:R1), so every entry read is complete.
    bool any = true;
    while (any) {
      any = false;
      for (entry* e = list().load(std::memory_order_acquire); e != nullptr; e = e->next)
        any = e->drain(e->manager) || any;
    }
    // [mr:R3] Relaxed: the exit drain runs on one thread, and add reads the flag
    // on that thread (from a destructor that a later exit step runs).
    exited().store(true, std::memory_order_relaxed);
    for (entry* e = list().load(std::memory_order_acquire); e != nullptr; e = e->next)
      e->settle(e->manager);
  }

 private:
  // Never destroyed: the list must be readable by the drain at exit.
  static std::atomic<entry*>& list() {
    static std::atomic<entry*> head{nullptr};
    return head;
  }
  static std::atomic<bool>& exited() {
    static std::atomic<bool> flag{false};
    return flag;
  }
};

}  // namespace orbel::internal
