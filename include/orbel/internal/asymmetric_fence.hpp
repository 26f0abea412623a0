#pragma once
// Fence policies for announce-then-validate reads (hazard pointers,
// announcement slots, hazard eras).
//
// A reader announces what it is about to use (a store to its slot) and then
// re-reads the location it came from; a scanner reads every slot before it
// frees anything. The reader's store must be visible before its re-read, or a
// scanner can miss an announcement of a block it is about to free: that is a
// store-load ordering, which x86 gives only with a locked instruction or
// mfence on every read.
//
// Two policies with one interface:
//   - symmetric_fence: the reader's store is seq_cst (a locked exchange), the
//     scanner needs nothing extra. The default.
//   - asymmetric_fence: the reader stores with release and a compiler-only
//     barrier; the scanner, before it reads the slots, runs
//     membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED), which makes every running
//     thread of the process execute a full barrier. A reader whose store is
//     not yet visible to the scanner after that barrier had not yet made its
//     re-read either (the re-read follows the store in program order, and the
//     barrier on the reader's core orders them), so it will see the location
//     already changed and retry, exactly as if the scanner's read of the slot
//     had come first.
//
// The asymmetric policy needs the process to register once for the call;
// `asymmetric_fence::prepare()` does so and reports why it could not.
// ThreadSanitizer cannot see the system call's barrier, so under it the
// asymmetric policy is not available (`kSeenBySanitizer` is false) and the
// callers choose the symmetric one and say so.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__SANITIZE_THREAD__)
#define ORBEL_FENCE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORBEL_FENCE_UNDER_TSAN 1
#endif
#endif
#ifndef ORBEL_FENCE_UNDER_TSAN
#define ORBEL_FENCE_UNDER_TSAN 0
#endif

namespace orbel::fence {

struct symmetric_fence {
  static constexpr const char* name = "symmetric";
  static constexpr bool kSeenBySanitizer = true;

  // Nothing to set up.
  static bool prepare(std::string* /*why*/ = nullptr) noexcept { return true; }

  // The reader's announcement. seq_cst: the locked store orders it before
  // the re-read that follows (store-load), which is what validation needs.
  template <typename T>
  [[gnu::always_inline]] static void announce(std::atomic<T>& slot, T value) noexcept {
    slot.store(value, std::memory_order_seq_cst);
  }

  // The scanner's side: its slot loads are seq_cst (or follow a seq_cst
  // fence), which pairs with the readers' seq_cst stores.
  static void before_scan() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }
};

namespace detail {

inline long membarrier_call(int cmd) noexcept { return ::syscall(__NR_membarrier, cmd, 0u, 0); }

// 0 when registered, else the errno of the failed step (or ENOSYS when the
// kernel does not offer the command). Computed once per process.
inline int registration_result() noexcept {
  static const int result = [] {
    long query = membarrier_call(MEMBARRIER_CMD_QUERY);
    if (query < 0) return errno != 0 ? errno : ENOSYS;
    if ((query & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0 ||
        (query & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0)
      return ENOSYS;
    if (membarrier_call(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) != 0)
      return errno != 0 ? errno : EPERM;
    return 0;
  }();
  return result;
}

}  // namespace detail

struct asymmetric_fence {
  static constexpr const char* name = "asymmetric";
  static constexpr bool kSeenBySanitizer = !ORBEL_FENCE_UNDER_TSAN;

  // Registers the process for expedited private barriers (once). false, with
  // the reason in *why, when the kernel lacks the call or refuses it, or when
  // the build runs under ThreadSanitizer.
  static bool prepare(std::string* why = nullptr) {
    if (!kSeenBySanitizer) {
      if (why) *why = "ThreadSanitizer cannot see the membarrier system call";
      return false;
    }
    int err = detail::registration_result();
    if (err == 0) return true;
    if (why)
      *why = std::string("membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) is unavailable: ") +
             std::strerror(err);
    return false;
  }

  // The reader's announcement: a release store and a compiler barrier, so
  // the compiler keeps the re-read after it; the processor may still let the
  // re-read pass the store, which the scanner's barrier makes harmless.
  template <typename T>
  [[gnu::always_inline]] static void announce(std::atomic<T>& slot, T value) noexcept {
    slot.store(value, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // Runs a full barrier on every running thread of the process. A failure
  // here after a successful prepare() means the kernel withdrew the call: no
  // scan is safe without it, so stop.
  static void before_scan() noexcept {
    if (detail::registration_result() != 0 ||
        detail::membarrier_call(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
      std::fprintf(stderr,
                   "orbel: membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) failed during a scan: %s\n",
                   std::strerror(errno));
      std::abort();
    }
  }
};

// Whether a policy's scanner side is the membarrier: asymmetric_fence, or a
// policy built on it (tests wrap the policies to observe them). Everything
// that depends on the choice asks this one question.
template <typename Fence>
inline constexpr bool is_asymmetric_v = std::is_base_of_v<asymmetric_fence, Fence>;

}  // namespace orbel::fence
