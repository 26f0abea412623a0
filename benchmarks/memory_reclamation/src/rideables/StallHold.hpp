// The hold hook of the maps' searches, shared by get and stalledGet.
//
// A search takes its hook by reference and calls it once it has protected and
// read its first node below the entry point; its caller calls it once more
// at the end of the lookup, still inside the operation, so a lookup that met
// no node (an empty bucket) holds too. get passes NoHold, which the compiler
// removes entirely; stalledGet passes HoldOnce, whose later calls do nothing.
#pragma once

#include <functional>

namespace stall_hold {

// The hook of an ordinary lookup: nothing to do.
struct NoHold {
  void operator()() const noexcept {}
};

// Runs the caller's hold at the first call, and nothing afterwards. Owned by
// the stalled lookup's thread only.
class HoldOnce {
 public:
  explicit HoldOnce(const std::function<void()>& hold) : hold_(&hold) {}
  void operator()() {
    if (hold_ == nullptr) return;
    const std::function<void()>* h = hold_;
    hold_ = nullptr;  // cleared first: a restart after the hold does not hold again
    (*h)();
  }

 private:
  const std::function<void()>* hold_;
};

}  // namespace stall_hold
