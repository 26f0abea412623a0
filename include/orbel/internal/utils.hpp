#pragma once
// Building blocks of the reference-counting library: the thread capacity, the
// library's own dense thread index, cache-line padded cells, the sticky
// counter whose zero is permanent, a thread-local xorshift generator and the
// empty guard type.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// Checked builds stop with a message when the library is misused: a
// protecting read outside the guard its manager needs, a snapshot used on a
// thread other than the one that took it or after its guard closed. On by
// default in builds without NDEBUG; define ORBEL_CHECKED to 0 or 1 to choose.
#ifndef ORBEL_CHECKED
#ifdef NDEBUG
#define ORBEL_CHECKED 0
#else
#define ORBEL_CHECKED 1
#endif
#endif

// Small functions on every protected read that the compiler must not leave
// out of line (it would, for some of the maps' larger operations, at a cost
// of a call per read).
#define ORBEL_HOT [[gnu::always_inline]]

namespace orbel {

// The guard of managers that need no critical section: a data structure opens
// one around each operation, and it does nothing.
struct empty_guard {
  empty_guard() noexcept {}
  ~empty_guard() {}
  empty_guard(const empty_guard&) = delete;
  empty_guard& operator=(const empty_guard&) = delete;

  static constexpr const char* name = "orbel::empty_guard";
  // A read needs no critical section: the calling thread always "holds" it.
  static bool held() noexcept { return true; }
};

namespace utils {

// Checked builds: how many times the calling thread has opened an outermost
// guard of type Guard. A snapshot read under a guard records the value, and a
// use under a later guard of the same type finds it changed: the guard it was
// read under closed in between, and with it the protection. Read and written
// only by its thread. 32 bits, so that with the owner's index it fits in the
// padding of a checked snapshot: a use after exactly 2^32 later guards goes
// unnoticed, nothing worse.
template <typename Guard>
struct guard_generation {
  static inline constinit thread_local std::uint32_t opened = 0;
};

namespace detail {

// A programming error of the caller found by a checked build. abort rather
// than exit: the process is in a state its author did not intend, and a
// debugger or core dump should stop right here.
[[noreturn]] inline void misuse(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "orbel: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The pointer a dereference is about to use, which must not be null:
// a checked build stops naming `what`; elsewhere the compiler is told so,
// which drops the null path of get() from `p->member` (and with it a false
// -Wstringop-overflow of GCC 12 at -O2 on a read of a location inside the
// object, such as `p->next.get_snapshot()`).
template <typename T>
[[gnu::always_inline]] inline T* non_null(T* p, [[maybe_unused]] const char* what) {
  if (p == nullptr) {
#if ORBEL_CHECKED
    misuse(std::string(what) + " dereferenced while null");
#else
    __builtin_unreachable();
#endif
  }
  return p;
}

// Prints a fatal error of the library and ends the process with status 1.
// _Exit rather than exit: the error can be raised by a worker thread while
// others still run, and running the managers' destructors under their feet
// would turn a clean error into a crash. Buffered output is flushed first.
[[noreturn]] inline void fatal_error(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Linux caps the number of threads of a system (and so of a process) at
// PID_MAX_LIMIT = 2^22; a larger capacity could never be used and its tables
// might not even fit in memory.
inline constexpr long long max_thread_capacity = 4194304;

// The capacity named by a value of NUM_THREADS: the value plus one. Anything
// that is not a plain non-negative decimal integer in range is a fatal error.
inline std::size_t parse_num_threads(const char* text) {
  const std::string shown = std::string("NUM_THREADS='") + text + "'";
  const char* s = text;
  if (*s == '+') ++s;
  if (*s == '-') {
    fatal_error("Error: " + shown + " is negative; it must be a non-negative decimal integer");
  }
  if (*s == '\0') {
    fatal_error("Error: " + shown + " is not a decimal integer");
  }
  long long value = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') {
      fatal_error("Error: " + shown + " is not a decimal integer");
    }
    value = value * 10 + (*s - '0');
    if (value > INT_MAX) break;
  }
  // The value is read as an int and one is added for the extra thread; both
  // steps must stay within an int.
  if (value >= INT_MAX) {
    fatal_error("Error: " + shown +
                " is too large; adding one for the extra thread overflows an int");
  }
  if (value + 1 > max_thread_capacity) {
    fatal_error("Error: " + shown + " is too large; at most " +
                std::to_string(max_thread_capacity - 1) + " threads are possible on Linux");
  }
  return static_cast<std::size_t>(value) + 1;
}

inline std::size_t compute_num_threads() {
  if (const char* env = std::getenv("NUM_THREADS"); env != nullptr) {
    return parse_num_threads(env);
  }
  return static_cast<std::size_t>(std::thread::hardware_concurrency()) + 1;
}

}  // namespace detail

// The library's thread capacity: NUM_THREADS + 1, or the hardware thread count
// + 1. Computed on the first call (thread-safe static initialisation) and
// cached; the first call happens during static initialisation of the program.
inline std::size_t num_threads() {
  static const std::size_t n_threads = detail::compute_num_threads();
  return n_threads;
}

// What the library must do in the child of a fork for each thread index the
// parent's other threads held: the child has only the forking thread, so
// every index held by another thread is given back, and each per-thread
// table that could hold such a thread's state forever (an announcement, an
// open critical section) registers a hook here that resets the index's
// entry. A hook returns false when the thread was stopped halfway through
// work it cannot be reset from (a pass over its queue): the index then stays
// taken in the child, whose threads never touch that state. The hooks run in
// the child, on the forking thread, before fork() returns there, when no
// other thread exists.
struct fork_child_hook {
  void* object;
  bool (*reset)(void* object, std::size_t index);
  fork_child_hook* next = nullptr;
};

class ThreadID;

namespace detail {

// The registered hooks, newest first. Never destroyed. Hooks are added by
// process-wide objects that are never destroyed either (the trackers and the
// manager singletons).
inline std::atomic<fork_child_hook*>& fork_child_hooks() {
  static std::atomic<fork_child_hook*> head{nullptr};
  return head;
}

// Stops the process for a thread beyond the capacity. Several threads can
// reach it at once; the first prints the message and ends the process, the
// others wait for the end rather than print it again.
[[noreturn]] inline void too_many_threads() {
  static std::atomic<bool> reported{false};
  // Relaxed: only which thread wins matters; nothing else is published.
  if (reported.exchange(true, std::memory_order_relaxed)) {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The first line is the documented message that scripts match; the
  // second says what to set.
  fatal_error("Error: more than " + std::to_string(num_threads()) +
              " threads created\n"
              "The library's thread capacity is NUM_THREADS + 1 (or the hardware threads + 1) "
              "live threads at once; set NUM_THREADS to at least the number of threads that "
              "use it, minus one");
}

}  // namespace detail

// Adds a hook run in the child of every later fork (see fork_child_hook).
// Lock-free; the hook must stay valid for the life of the process.
inline void at_fork_child(fork_child_hook* hook) {
  auto& head = detail::fork_child_hooks();
  fork_child_hook* first = head.load(std::memory_order_relaxed);
  do {
    hook->next = first;
    // Release, paired with the acquire of the child handler: the hook's
    // fields are written before it is published.
  } while (!head.compare_exchange_weak(first, hook, std::memory_order_release,
                                       std::memory_order_relaxed));
}

// Resets `object`'s per-thread state in the child of every later fork, by
// its reset_after_fork(index) (see fork_child_hook). For a process-wide
// object of type T made once and never destroyed (one hook per T).
template <typename T>
void reset_in_fork_children(T* object) {
  static fork_child_hook hook{
      object, [](void* o, std::size_t i) { return static_cast<T*>(o)->reset_after_fork(i); }};
  at_fork_child(&hook);
}

// A dense index 0 .. num_threads()-1 for every live thread that uses the
// library. The index is claimed on the thread's first getTID() and given back
// when the thread exits, after every thread-local object of the thread has
// been destroyed.
//
// The object itself is trivially destructible and constant-initialised, so
// it stays readable for the whole life of its thread: the main thread's
// managers are destroyed after its thread-local objects and still ask for its
// index, and they get the index it had. The index is given back by the
// destructor of a POSIX thread-specific key, which glibc runs after all C++
// thread_local destructors of the exiting thread (and never for the main
// thread, whose index stays taken until the process ends). A thread_local
// location of the library, built before or after the thread's first library
// call, is therefore destroyed while the thread still owns its index.
class ThreadID {
 public:
  constexpr ThreadID() noexcept = default;
  ThreadID(const ThreadID&) = delete;
  ThreadID& operator=(const ThreadID&) = delete;

  // One thread-local read on every call after the first.
  int getTID() const {
    if (tid < 0) [[unlikely]] {
      tid = claim();
    }
    return tid;
  }

  // Entry i is true while index i belongs to a live thread. Written by the
  // claiming and the exiting thread, read by every claiming thread. Never
  // destroyed, so a thread that first uses the library during static
  // destruction still finds it.
  static std::vector<std::atomic<bool>>& in_use() {
    static auto* const table = new std::vector<std::atomic<bool>>(num_threads());
    return *table;
  }

 private:
  // The key whose destructor gives the index back; its value is the index
  // plus one (a key destructor runs only for a non-null value). Created once,
  // with the fork handler, by the first claim of the process.
  static pthread_key_t exit_key() {
    static const pthread_key_t key = [] {
      pthread_key_t k;
      if (const int err = pthread_key_create(&k, &release_at_exit); err != 0) {
        detail::fatal_error(std::string("orbel: cannot create the thread-exit key: ") +
                            std::strerror(err));
      }
      if (const int err = pthread_atfork(nullptr, nullptr, &after_fork_in_child); err != 0) {
        detail::fatal_error(std::string("orbel: cannot register the fork handler: ") +
                            std::strerror(err));
      }
      return k;
    }();
    return key;
  }

  // The key's destructor, on the exiting thread, after its thread_local
  // destructors: gives the index back. The thread forgets the index first,
  // so that a later key destructor (of another library) that uses this
  // library again claims an index afresh instead of using one a new thread
  // may already own; that claim sets the key again, and glibc runs the key
  // destructors another round (up to PTHREAD_DESTRUCTOR_ITERATIONS rounds).
  // An index claimed in the last round is never given back: capacity lost,
  // but never an index shared by two threads.
  //
  // The seq_cst store pairs with the claiming compare-exchange of the next
  // owner. Everything this thread did with its per-thread state (its queue,
  // its counts, its barrier and slot entries), including what its
  // thread_local destructors did, precedes this store in program order, so
  // it happens before the next owner touches that state.
  static void release_at_exit(void* value) {
    const auto index = reinterpret_cast<std::uintptr_t>(value) - 1;
    threadID_of_this_thread().tid = -1;
    in_use()[index].store(false, std::memory_order_seq_cst);
  }

  // Runs in the child of a fork, where only the forking thread exists:
  // every other index is given back, after the registered hooks reset the
  // per-thread state those threads left (see fork_child_hook). Plain seq_cst
  // operations throughout; no other thread can observe them.
  static void after_fork_in_child() {
    const int own = threadID_of_this_thread().tid;
    auto& table = in_use();
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (static_cast<int>(i) == own || !table[i].load(std::memory_order_seq_cst)) continue;
      bool reusable = true;
      for (fork_child_hook* h = detail::fork_child_hooks().load(std::memory_order_acquire);
           h != nullptr; h = h->next)
        reusable = h->reset(h->object, i) && reusable;
      if (reusable) table[i].store(false, std::memory_order_seq_cst);
    }
  }

  static ThreadID& threadID_of_this_thread();

  // Takes the lowest free index. The load skips taken entries without a
  // locked instruction; the seq_cst compare-exchange decides between threads
  // claiming the same entry and pairs with the releasing store of its last
  // owner.
  static int claim() {
    const pthread_key_t key = exit_key();
    auto& table = in_use();
    for (std::size_t i = 0; i < table.size(); ++i) {
      bool expected = false;
      if (!table[i].load(std::memory_order_seq_cst) &&
          table[i].compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
        if (const int err = pthread_setspecific(key, reinterpret_cast<void*>(i + 1)); err != 0) {
          detail::fatal_error(std::string("orbel: cannot arm the thread-exit key: ") +
                              std::strerror(err));
        }
        return static_cast<int>(i);
      }
    }
    detail::too_many_threads();
  }

  // Written only by the owning thread (first getTID(), and the key's
  // destructor at its exit); read only by it.
  mutable int tid = -1;
};

inline constinit thread_local ThreadID threadID;

inline ThreadID& ThreadID::threadID_of_this_thread() { return threadID; }

// Reads the capacity during static initialisation, so that a bad NUM_THREADS
// stops the program before any thread uses the library.
inline const std::size_t capacity_at_startup = num_threads();

// The process-wide object of type T made by Make(): made on first use by any
// thread and never destroyed (Make may register it for whatever must happen
// at exit). Every later use costs one load and a branch, and inlines. The
// pointer is constant-initialised, so the object is usable while the
// program's globals are still being initialised, in whatever order.
template <typename T, T* (*Make)()>
class leaked_singleton {
 public:
  ORBEL_HOT static T& get() {
    // [ut:S1] Acquire, paired with the release of (ut:S2): a thread that sees the
    // pointer sees the whole object Make built.
    if (T* object = pointer.load(std::memory_order_acquire)) [[likely]] {
      return *object;
    }
    return make_once();
  }

 private:
  // Thread-safe once, through the function-local static; rare, so out of
  // line and off the inlined path.
  [[gnu::noinline, gnu::cold]] static T& make_once() {
    static T* const made = Make();
    // [ut:S2] Release, paired with (ut:S1).
    pointer.store(made, std::memory_order_release);
    return *made;
  }

  static inline constinit std::atomic<T*> pointer{nullptr};
};

// A cell of exactly 128 bytes, 128-byte aligned, so that per-thread entries of
// an array never share a 128-byte block (two cache lines, as the adjacent-line
// prefetcher fetches them). Class types are padded by deriving from them.
template <typename T, bool = std::is_class_v<T>>
struct alignas(128) Padded : public T {
  using T::T;
  Padded() = default;
};

template <typename T>
struct alignas(128) Padded<T, false> {
  T x{};
  Padded() = default;
  Padded(T value) : x(value) {}
  operator T() const { return x; }
};

// A counter whose zero is permanent. Bit 31 marks the permanent zero, bit 30
// records that a reader found the transient 0 between a decrementer's
// subtraction and its marking, and bits 0-29 hold the count. Exactly one
// decrement reports the transition to zero, so exactly one thread destroys or
// retires the object; an increment after it fails.
template <typename T>
struct StickyCounter {
  static_assert(std::is_unsigned_v<T>, "a sticky counter counts in an unsigned type");
  static constexpr T zero_flag = T(1) << (sizeof(T) * 8 - 1);
  static constexpr T help_flag = T(1) << (sizeof(T) * 8 - 2);

  // Starts at 1, as every counted object does.
  StickyCounter() noexcept : x(1) {}
  // A counter built with 0 is born permanently zero.
  explicit StickyCounter(T value) noexcept : x(value == 0 ? zero_flag : value) {}
  StickyCounter(const StickyCounter&) = delete;
  StickyCounter& operator=(const StickyCounter&) = delete;

  // False when the counter was already permanently zero. The low bits of a
  // dead counter still grow, but they are never read: the zero flag is set.
  ORBEL_HOT bool increment(T arg, std::memory_order order) {
    const T val = x.fetch_add(arg, order);
    return (val & zero_flag) == 0;
  }

  // True for exactly the one call that takes the counter to its permanent zero.
  bool decrement(T arg, std::memory_order order) {
    if (x.fetch_sub(arg, order) != arg) return false;
    return mark_zero(order);
  }

  // The count; 0 once dead. A reader that finds the transient 0 makes the zero
  // permanent itself and leaves the help flag for the decrementer.
  ORBEL_HOT T load(std::memory_order order) const {
    const T val = x.load(order);
    if (val == 0) [[unlikely]]
      return help_make_zero(order);
    return (val & zero_flag) ? 0 : val;
  }

  // Sets the count of a counter that no other thread can see (0 makes it
  // permanently zero). Not for shared counters.
  void reset(T value, std::memory_order order) { x.store(value == 0 ? zero_flag : value, order); }

  // The largest count the low bits hold.
  static constexpr T max_value() { return help_flag - 1; }

  bool is_lock_free() const { return x.is_lock_free(); }

  // Read and written by every thread holding a reference to the object; every
  // operation is one locked read-modify-write or load, in the caller's order.
  mutable std::atomic<T> x;

 private:
  friend struct sticky_counter_test_access;

  // load found the transient 0: make it permanent, unless the count changed
  // meanwhile, in which case the value now held decides. Rare, so out of
  // line: load stays small enough to inline into every read.
  [[gnu::noinline]] T help_make_zero(std::memory_order order) const {
    T val = 0;
    if (x.compare_exchange_strong(val, zero_flag | help_flag, order)) return 0;
    return (val & zero_flag) ? 0 : val;
  }

  // The second half of decrement, after the subtraction returned exactly the
  // amount subtracted, i.e. the count reached 0 through this call.
  bool mark_zero(std::memory_order order) {
    T expected = 0;
    if (x.compare_exchange_strong(expected, zero_flag, order)) return true;
    // A reader made the zero permanent first (help flag): one decrementer
    // takes the help flag away and owns the transition. Otherwise a
    // concurrent increment revived the count and this is not the last
    // decrement.
    if ((expected & help_flag) != 0) return (x.exchange(zero_flag, order) & help_flag) != 0;
    return false;
  }
};

// The strong and weak counts embedded in every counted object. A new object
// has strong 1 and weak 1; the weak count holds one reference on behalf of all
// strong references together.
template <typename T>
struct StrongAndWeakCounter {
  explicit StrongAndWeakCounter(std::uint32_t initial)
      : ref_cnt(static_cast<T>(initial)), weak_cnt(static_cast<T>(initial)) {}
  StrongAndWeakCounter(const StrongAndWeakCounter&) = delete;
  StrongAndWeakCounter(StrongAndWeakCounter&&) = delete;
  StrongAndWeakCounter& operator=(const StrongAndWeakCounter&) = delete;

  ORBEL_HOT T load_strong(std::memory_order order = std::memory_order_seq_cst) const {
    return ref_cnt.load(order);
  }
  T load_weak(std::memory_order order = std::memory_order_seq_cst) const {
    return weak_cnt.load(order);
  }
  // All count changes are sequentially consistent: they order against the
  // announcements and scans of the managers.
  ORBEL_HOT bool increment_strong(std::uint64_t n) {
    return ref_cnt.increment(static_cast<T>(n), std::memory_order_seq_cst);
  }
  bool increment_weak(std::uint64_t n) {
    return weak_cnt.increment(static_cast<T>(n), std::memory_order_seq_cst);
  }
  bool decrement_strong(std::uint64_t n) {
    return ref_cnt.decrement(static_cast<T>(n), std::memory_order_seq_cst);
  }
  bool decrement_weak(std::uint64_t n) {
    return weak_cnt.decrement(static_cast<T>(n), std::memory_order_seq_cst);
  }

  // Reserved; never read or written, left uninitialised.
  alignas(4) unsigned char storage[4];
  StickyCounter<T> ref_cnt;
  StickyCounter<T> weak_cnt;
};

// Marsaglia's xorshf96 on three thread-local words, each read and written by
// its own thread only.
namespace rand {
inline thread_local unsigned long x = 123456789;
inline thread_local unsigned long y = 362436069;
inline thread_local unsigned long z = 521288629;

inline void init(int seed) { x += static_cast<unsigned long>(static_cast<long>(seed)); }

inline unsigned long get_rand() {
  unsigned long t = x;
  t ^= t << 16;
  t ^= t >> 5;
  t ^= t << 1;
  x = y;
  y = z;
  z = t ^ x ^ y;
  return z;
}
}  // namespace rand

}  // namespace utils

namespace internal {

// 128-byte per-thread cells (see utils::Padded).
struct alignas(128) AlignedInt {
  unsigned int x = 0;
  AlignedInt() = default;
  AlignedInt(unsigned int value) : x(value) {}
  operator unsigned int() const { return x; }
};

struct alignas(128) AlignedBool {
  bool b = false;
  AlignedBool() = default;
  AlignedBool(bool value) : b(value) {}
  operator bool() const { return b; }
};

template <typename T>
struct alignas(128) AlignedVector : public std::vector<T> {
  using std::vector<T>::vector;
  AlignedVector() = default;
  AlignedVector(AlignedVector&&) noexcept = default;
  AlignedVector& operator=(AlignedVector&&) noexcept = default;
};

static_assert(sizeof(AlignedInt) == 128 && alignof(AlignedInt) == 128);
static_assert(sizeof(AlignedBool) == 128 && alignof(AlignedBool) == 128);
static_assert(sizeof(AlignedVector<int>) == 128 && alignof(AlignedVector<int>) == 128);
static_assert(sizeof(utils::Padded<bool>) == 128 && alignof(utils::Padded<bool>) == 128);
static_assert(sizeof(utils::Padded<std::atomic<long>>) == 128);

}  // namespace internal
}  // namespace orbel
