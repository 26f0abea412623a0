// PassBarrier: the scanner's side of a fence policy for the per-pointer
// schemes, whose passes free a prefix of a thread's retired list: the
// library's pass barrier (orbel/internal/pass_barrier.hpp, orderings (pb:B1) to
// (pb:B4)) with one entry per tracker thread index. Under the asymmetric policy
// a pass runs a membarrier only when none of its thread's last
// kDeferredPasses passes was served by another pass's barrier; the barriers
// are shared with the counted pointers' slot manager built with the same
// policy.
#pragma once

#include "BaseTracker.hpp"
#include "orbel/internal/pass_barrier.hpp"

template <class Fence>
class PassBarrier : public orbel::internal::pass_barrier<Fence> {
 public:
  explicit PassBarrier(int task_num)
      : orbel::internal::pass_barrier<Fence>(static_cast<size_t>(tracker_thread_slots(task_num))) {}
};
