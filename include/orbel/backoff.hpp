#pragma once
// orbel::backoff: exponential backoff with a cap, for retry loops on a
// contended location.
//
// When to use it: after a compare-and-swap in a loop failed (another thread
// changed the location between this thread's read and its swap), and after a
// read whose validation failed (a re-read found the location moved). Calling
// the backoff there spins for a while before the retry, so that the threads
// that collided do not all retry at once and collide again: under contention
// the cache line of the location then moves between fewer threads per
// success. Do not call it on the first attempt, nor around operations that
// do not fail (a plain store, an exchange, a fetch_add): they cost one
// transfer of the line whatever the backoff does.
//
//   orbel::backoff b;
//   auto top = head.get_snapshot();
//   while (!head.compare_and_swap(top, next)) {
//     b();                        // wait, then retry
//     top = head.get_snapshot();
//   }
//
// What a call does: it spins a random number of pause instructions, drawn
// uniformly from [limit / 2, limit], then doubles limit up to the cap. The
// randomised jitter keeps two threads that failed together from retrying in
// step; it comes from a per-thread xorshift generator (a few instructions,
// no shared state). The pause instruction (x86 `pause`, ARM `yield`) tells
// the core that it is spinning, which frees resources for a sibling hardware
// thread and saves power.
//
// A backoff object belongs to one operation of one thread: create it inside
// the operation (it starts at the minimum), or call reset() when a new
// operation begins. The defaults (from 256 up to 16384 pauses) were chosen
// on a Treiber stack of counted pointers at 4 and 14 threads on an AMD EPYC
// guest, where smaller waits (16 to 1024) left most of the collisions in
// place; a shorter critical path between the read and the swap may want
// smaller ones, and a costlier failed round longer ones: a Treiber stack over
// the announcement-slot manager (two announcements and a deferred decrement
// per pop) kept up with a spinlock's stack at 10 and 20 threads only with
// four times the defaults (1024 to 65536).
#include <cstdint>

namespace orbel {

namespace detail {

// One pause instruction: a hint that the thread is spinning.
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#else
  asm volatile("" ::: "memory");
#endif
}

// The calling thread's generator: xorshift64, seeded once per thread from
// the address of its state (distinct threads, distinct seeds). Written and
// read only by its own thread.
inline std::uint64_t backoff_random() noexcept {
  thread_local std::uint64_t state = 0;
  if (state == 0) {
    state = reinterpret_cast<std::uintptr_t>(&state) * 0x9e3779b97f4a7c15ull | 1;
  }
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace detail

class backoff {
 public:
  static constexpr std::uint32_t default_min = 256;
  static constexpr std::uint32_t default_max = 16384;

  // min and max are pause counts; a min of 0 is taken as 1 and a max below
  // min as min.
  explicit backoff(std::uint32_t min = default_min, std::uint32_t max = default_max) noexcept
      : min_(min == 0 ? 1 : min), max_(max < min_ ? min_ : max), limit_(min_) {}

  // Waits, then raises the limit of the next wait. Returns the number of
  // pauses spun, in [limit / 2, limit] for the limit before the call.
  std::uint32_t operator()() noexcept {
    const std::uint32_t half = limit_ / 2;
    const std::uint32_t spins =
        half + static_cast<std::uint32_t>(detail::backoff_random() % (limit_ - half + 1));
    for (std::uint32_t i = 0; i < spins; ++i) detail::cpu_pause();
    limit_ = limit_ > max_ / 2 ? max_ : limit_ * 2;
    return spins;
  }

  // Back to the minimum, for a new operation.
  void reset() noexcept { limit_ = min_; }

  // The most pauses the next call spins.
  std::uint32_t limit() const noexcept { return limit_; }

 private:
  std::uint32_t min_;
  std::uint32_t max_;
  std::uint32_t limit_;
};

// A backoff that does nothing: the policy of the contenders run without one.
struct no_backoff {
  std::uint32_t operator()() noexcept { return 0; }
  void reset() noexcept {}
};

}  // namespace orbel
