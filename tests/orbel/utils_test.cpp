// Thread capacity and index, padded cells, the sticky counter and the
// thread-local generator. Run with NUM_THREADS=4 (capacity 5).
#include "orbel/internal/utils.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "stress.hpp"

// Tests the thread index, padded storage, the reference counter and the random generator, partly
// in this process and partly through a child. Settings that would end the process, and output
// printed at exit, go through run_probe, which starts a separate program with its own NUM_THREADS
// and hands back its status and both streams. The index tests that stay here rely on a capacity of
// 5 and on no other live thread holding an index. The counter tests first step the word by hand
// through fixed interleavings, then race real threads over the same operations.
extern char** environ;

namespace orbel::utils {
// Runs the second half of StickyCounter::decrement on its own, so a test can
// act on the counter word between the subtraction and the marking.
struct sticky_counter_test_access {
  // Gives the verdict decrement reaches after its subtraction left zero: true if this call owns
  // the final zero, false if an increment came in between or the zero was already claimed.
  template <typename T>
  static bool mark_zero(StickyCounter<T>& c) {
    return c.mark_zero(std::memory_order_seq_cst);
  }
};
}  // namespace orbel::utils

namespace {

using orbel::utils::sticky_counter_test_access;
using orbel::utils::StickyCounter;
using Counter = StickyCounter<unsigned int>;
// The two dead states of the word: the zero flag alone is a settled zero, while both flags
// together mean a load settled it and a decrement has yet to claim it.
constexpr unsigned zero = Counter::zero_flag;
constexpr unsigned zero_help = Counter::zero_flag | Counter::help_flag;
constexpr auto sc = std::memory_order_seq_cst;

TEST(OrbelThreadID, IsEnvironmentPlusOne) { EXPECT_EQ(orbel::utils::num_threads(), 5u); }

TEST(OrbelThreadID, FreshThreadsTakeTheLowestFreeIndex) {
  // Every index but this thread's is free.
  const int mine = orbel::utils::threadID.getTID();
  // Index 0 is the lowest unless this thread holds it, in which case it is 1.
  int lowest_free = (mine == 0) ? 1 : 0;
  int first = -1, second = -1;
  // Joining before the second thread starts matters: the first must have given its index back, or
  // the second would rightly get a higher one.
  std::thread([&] { first = orbel::utils::threadID.getTID(); }).join();
  std::thread([&] { second = orbel::utils::threadID.getTID(); }).join();
  EXPECT_EQ(first, lowest_free);
  EXPECT_EQ(second, lowest_free) << "an exited thread's index is reused";
}

TEST(OrbelThreadID, CapacityManyThreadsHoldDistinctIndices) {
  constexpr int others = 4;  // with this thread: 5 = the capacity
  (void)orbel::utils::threadID.getTID();
  // Without the barrier an early thread could exit and pass its index on, and the duplicate check
  // below would then fail on correct behaviour.
  std::barrier sync(others);
  std::vector<int> ids(others);
  std::vector<std::thread> threads;
  for (int i = 0; i < others; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = orbel::utils::threadID.getTID();
      sync.arrive_and_wait();  // all hold their index at once
    });
  }
  for (auto& t : threads) t.join();
  std::vector<bool> seen(5, false);
  // Marking this thread's index first means a worker that was handed the same one is caught too.
  seen[orbel::utils::threadID.getTID()] = true;
  for (int id : ids) {
    // The range is asserted, not just expected, because id subscripts seen next.
    ASSERT_GE(id, 0);
    ASSERT_LT(id, 5);
    EXPECT_FALSE(seen[id]) << "index " << id << " handed out twice";
    seen[id] = true;
  }
}

// Runs the probe program with NUM_THREADS set (or unset when null).
struct ProbeResult {
  // Exit code of the child, 128 plus the signal number if a signal killed it, or -1 if no child
  // could be started.
  int status;
  std::string out, err;
};

// The child gets this process's environment with any inherited NUM_THREADS removed, so a null
// num_threads really tests the unset case even though the test itself runs with the variable set.
ProbeResult run_probe(const char* num_threads, std::vector<std::string> args) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (std::string(*e).rfind("NUM_THREADS=", 0) != 0) env_strings.emplace_back(*e);
  }
  if (num_threads != nullptr) env_strings.push_back(std::string("NUM_THREADS=") + num_threads);
  // envp, and argv below, hold pointers into the strings' own buffers, so the string vectors must
  // be complete before this and stay alive until the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), ORBEL_PROBE_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {-1, "", "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, ORBEL_PROBE_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the write ends; while one is open, read never reports end
  // of file and drain would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) return {-1, "", "spawn failed"};
  auto drain = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  // The outputs are small: reading one after the other cannot block the child.
  ProbeResult r{0, drain(out_pipe[0]), drain(err_pipe[0])};
  int status = 0;
  // The wait comes after both streams are drained, since a child blocked on a full pipe would
  // never exit.
  waitpid(pid, &status, 0);
  // A child killed by signal 6, for example, yields 134, which cannot be mistaken for the statuses
  // 0 and 1 the tests expect.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

struct CapacityCase {
  const char* value;  // NUM_THREADS, or null for unset
  int status;
  const char* out;  // expected stdout, or the start of the expected error
};

TEST(OrbelThreadID, EnvironmentValues) {
  // hw must outlive the table, which keeps only its c_str() pointer.
  const std::string hw = std::to_string(std::thread::hardware_concurrency() + 1) + "\n";
  // Zero and a leading plus are accepted, while blanks, trailing letters and an empty value are
  // not. 2147483646 is refused although adding one would still fit an int; for 2147483647 the sum
  // would overflow, and the expected text mentions the addition.
  const CapacityCase cases[] = {
      {"4", 0, "5\n"},
      {"0", 0, "1\n"},
      {"+7", 0, "8\n"},
      {"2147483646", 1, "Error: NUM_THREADS='2147483646' is too large"},
      {nullptr, 0, hw.c_str()},
      {"abc", 1, "Error: NUM_THREADS='abc' is not a decimal integer"},
      {"", 1, "Error: NUM_THREADS='' is not a decimal integer"},
      {"4x", 1, "Error: NUM_THREADS='4x' is not a decimal integer"},
      {" 4", 1, "Error: NUM_THREADS=' 4' is not a decimal integer"},
      {"-1", 1, "Error: NUM_THREADS='-1' is negative"},
      {"2147483647", 1, "Error: NUM_THREADS='2147483647' is too large; adding one"},
      {"99999999999999999999", 1, "Error: NUM_THREADS='99999999999999999999' is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ProbeResult r = run_probe(c.value, {"capacity"});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    } else {
      // Only the start of the message is compared, so its tail may change freely.
      EXPECT_EQ(r.err.rfind(c.out, 0), 0u) << r.err;
      EXPECT_EQ(r.out, "") << "the program must stop before doing anything";
    }
  }
}

TEST(OrbelThreadID, MoreLiveThreadsThanCapacityExitWithStatusOne) {
  // NUM_THREADS=4 gives a capacity of 5, so 5 threads are the largest number that must succeed.
  ProbeResult ok = run_probe("4", {"threads", "5"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // One thread over, then several over at once: the message names what to
  // set and appears once, however many threads find no index.
  const std::string message =
      "Error: more than 5 threads created\n"
      "The library's thread capacity is NUM_THREADS + 1 (or the hardware threads + 1) live "
      "threads at once; set NUM_THREADS to at least the number of threads that use it, minus "
      "one\n";
  for (const char* k : {"6", "12"}) {
    SCOPED_TRACE(k);
    ProbeResult over = run_probe("4", {"threads", k});
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, message);
  }
}

TEST(OrbelThreadID, ManagersDrainingAtExitStillSeeTheMainThreadsIndex) {
  ProbeResult r = run_probe("4", {"exit"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The expected index is 1, not 0, so a fallback to index 0 during exit would show up as a
  // mismatch.
  EXPECT_EQ(r.out,
            "freed under index 1 (main had 1)\n"
            "freed under index 1 (main had 1)\n");
}

TEST(OrbelPadded, CellsAreOneAlignedBlockEach) {
  // Several neighbours are checked because a first element can be aligned while a wrong element
  // size misplaces the next.
  std::vector<orbel::utils::Padded<std::atomic<long>>> longs(3);
  std::vector<orbel::internal::AlignedVector<int>> vecs(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&longs[i]) % 128, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&vecs[i]) % 128, 0u);
    EXPECT_EQ(longs[i].load(), 0);
  }
  orbel::utils::Padded<bool> flag(true);
  EXPECT_TRUE(static_cast<bool>(flag));
  orbel::internal::AlignedInt n(7);
  EXPECT_EQ(static_cast<unsigned>(n), 7u);
}

// The sticky counter, with the word driven by hand between the two steps of
// decrement: the subtraction, then mark_zero.
struct StickyCase {
  const char* name;
  // Has to be 1, as the test asserts that the subtraction takes the word from 1 to 0.
  unsigned start;
  void (*between)(Counter&);  // runs after the subtraction
  bool decrement_result;
  unsigned word_after;
  // Differs from word_after when a flag is set, because a flagged word loads as 0.
  unsigned load_after;
};

// In "increment revives" the word goes 1, 0, 1, so mark_zero finds a live count, returns false and
// leaves it alone. In "reader marks zero first" the load turns the plain 0 into both flags;
// mark_zero still returns true and leaves the zero flag alone.
const StickyCase sticky_cases[] = {
    {"alone", 1, [](Counter&) {}, true, zero, 0},
    {"reader marks zero first", 1,
     [](Counter& c) {
       EXPECT_EQ(c.load(sc), 0u);
       EXPECT_EQ(c.x.load(), zero_help);
     },
     true, zero, 0},
    {"increment revives", 1, [](Counter& c) { EXPECT_TRUE(c.increment(1, sc)); }, false, 1, 1},
    {"reader then increment", 1,
     [](Counter& c) {
       EXPECT_EQ(c.load(sc), 0u);
       EXPECT_FALSE(c.increment(1, sc)) << "the zero is already permanent";
     },
     true, zero, 0},
};

TEST(OrbelStickyCounter, TransientZeroInterleavings) {
  for (const auto& c : sticky_cases) {
    SCOPED_TRACE(c.name);
    Counter counter(c.start);
    ASSERT_EQ(counter.x.fetch_sub(1), 1u);  // decrement's first step
    c.between(counter);
    EXPECT_EQ(sticky_counter_test_access::mark_zero(counter), c.decrement_result);
    // The raw word is read before load, since load itself writes the flags when it meets a plain 0
    // and would hide one left behind.
    EXPECT_EQ(counter.x.load(), c.word_after);
    EXPECT_EQ(counter.load(sc), c.load_after);
  }
}

TEST(OrbelStickyCounter, ZeroIsPermanent) {
  Counter c(1);
  EXPECT_TRUE(c.decrement(1, sc));
  EXPECT_EQ(c.x.load(), zero);
  EXPECT_FALSE(c.increment(1, sc));
  EXPECT_EQ(c.load(sc), 0u);
  EXPECT_FALSE(c.decrement(1, sc)) << "only one decrement reports the zero";
  EXPECT_EQ(c.load(sc), 0u);
}

TEST(OrbelStickyCounter, DecrementAboveOneIsNotTheLast) {
  Counter c(2);
  EXPECT_FALSE(c.decrement(1, sc));
  EXPECT_EQ(c.load(sc), 1u);
  EXPECT_TRUE(c.decrement(1, sc));
}

TEST(OrbelStickyCounter, HelpFlagAfterTheMarkIsNotOwnedTwice) {
  // A reader's flag was already consumed by the decrementer's exchange; a
  // stray decrement that then finds the plain zero flag must not claim it.
  Counter c(1);
  ASSERT_EQ(c.x.fetch_sub(1), 1u);
  EXPECT_EQ(c.load(sc), 0u);
  EXPECT_TRUE(sticky_counter_test_access::mark_zero(c));
  EXPECT_FALSE(sticky_counter_test_access::mark_zero(c));
}

TEST(OrbelStickyCounter, ConstructedWithZeroIsDead) {
  // A count that starts at zero cannot be revived, whereas the default constructor below starts at
  // one reference.
  Counter c(0);
  EXPECT_EQ(c.load(sc), 0u);
  EXPECT_FALSE(c.increment(1, sc));
  Counter d;
  EXPECT_EQ(d.load(sc), 1u);
  d.reset(3, sc);
  EXPECT_EQ(d.load(sc), 3u);
  // This is 2^30 - 1, the low 30 bits of a 32-bit word, leaving the top two bits outside the
  // count.
  EXPECT_EQ(Counter::max_value(), 0x3FFFFFFFu);
  EXPECT_TRUE(d.is_lock_free());
}

// Threads take and drop references through the sticky increment while
// readers load; one final decrement of the initial count races with them.
// Exactly one decrement in total reports the zero.
TEST(OrbelStickyCounter, ExactlyOneDecrementReachesZeroUnderContention) {
  constexpr int threads = 8;
  const auto deadline = std::chrono::steady_clock::now() + orbel_test::stress_duration(300);
  // At least five rounds run even if the time is already up on a slow machine.
  for (int round = 0; round < 5 || std::chrono::steady_clock::now() < deadline; ++round) {
    Counter c(1);
    std::atomic<int> zeros{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    // Even threads only load, which can settle a passing zero; odd threads pair each successful
    // increment with one decrement, so the count stays balanced.
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
          if (t % 2 == 0) {
            (void)c.load(sc);
          } else if (c.increment(1, sc)) {
            if (c.decrement(1, sc)) zeros.fetch_add(1);
          }
        }
      });
    }
    go.store(true);
    // Any thread may report the zero. If a worker has raised the count to 2, this call takes it to
    // 1 and returns false, and the worker's own decrement then reports it.
    if (c.decrement(1, sc)) zeros.fetch_add(1);
    for (auto& t : ts) t.join();
    ASSERT_EQ(zeros.load(), 1) << "round " << round;
    ASSERT_EQ(c.load(sc), 0u);
    ASSERT_FALSE(c.increment(1, sc));
  }
}

TEST(OrbelRand, FirstValueIsXorshf96OfTheStartWords) {
  // One generator step is worked out by hand here: the oldest word is scrambled by shifts, the
  // other two move down, and the xor of all three becomes the new z, which is the value returned.
  unsigned long x = 123456789, y = 362436069, z = 521288629;
  unsigned long t = x;
  t ^= t << 16;
  t ^= t >> 5;
  t ^= t << 1;
  x = y;
  y = z;
  z = t ^ x ^ y;
  unsigned long a1 = 0, a2 = 0, b1 = 0, c1 = 0;
  // Each sequence runs on a new thread because the state is per thread; this one's may already
  // have advanced, and the seed set below must not reach the unseeded runs.
  std::thread([&] {
    a1 = orbel::utils::rand::get_rand();
    a2 = orbel::utils::rand::get_rand();
  }).join();
  std::thread([&] { b1 = orbel::utils::rand::get_rand(); }).join();
  std::thread([&] {
    orbel::utils::rand::init(5);
    c1 = orbel::utils::rand::get_rand();
  }).join();
  EXPECT_EQ(a1, z);
  EXPECT_NE(a2, a1);
  EXPECT_EQ(b1, a1) << "unseeded threads produce the same sequence";
  EXPECT_NE(c1, a1) << "a seed changes the sequence";
}

}  // namespace
