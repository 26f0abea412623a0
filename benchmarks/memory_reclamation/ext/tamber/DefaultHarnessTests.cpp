#include "DefaultHarnessTests.hpp"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "HarnessUtils.hpp"

namespace {

// True while now is earlier than finish: seconds first, then microseconds.
bool before(const timeval& now, const timeval& finish) {
  return now.tv_sec < finish.tv_sec ||
         (now.tv_sec == finish.tv_sec && now.tv_usec < finish.tv_usec);
}

timeval timeOfDay() {
  timeval now;
  gettimeofday(&now, nullptr);
  return now;
}

// The "prefill" key as a count of values: 0 when unset, "0" or empty.
long prefillCount(GlobalTestConfig* gtc, const char* testName) {
  if (!gtc->checkEnv("prefill")) return 0;
  return static_cast<long>(
      settingWholeNumber(testName, "prefill", gtc->getEnv("prefill"), 0, INT_MAX));
}

// Prints one whole message at once so that lines of concurrent threads do not
// interleave.
void say(const std::string& text) { std::cout << text << std::flush; }

void reportReordering(int tid, uint32_t stored, uint32_t producer, uint32_t count) {
  std::ostringstream out;
  out << "Verification failed! Reordering violation.\n"
      << "Im thread " << tid << "\n"
      << "Found " << stored << " for thread " << producer << "\n"
      << "Putting " << count << "\n";
  say(out.str());
}

void reportOverflow(int tid) {
  std::ostringstream out;
  out << "Overflow on thread " << tid << ". Terminating its execution.\n";
  say(out.str());
}

// The verdict of a verification test in its output and the "notes" column.
void recordVerdict(GlobalTestConfig* gtc, bool passed) {
  if (passed) {
    say("Verification passed!\n");
    gtc->recorder->reportGlobalInfo("notes", std::string("verify pass"));
  } else {
    gtc->recorder->reportGlobalInfo("notes", std::string("verify fail"));
  }
}

// One thread's table of the last count it removed from each producer (0 =
// none yet), indexed by producer id. It has an entry for every id a value can
// carry, so even a value a broken container made up stays in bounds, and it
// forgets in time proportional to the producers seen, not to the table.
class LastSeen {
 public:
  explicit LastSeen(uint32_t ids) : counts_(ids, 0) {}
  uint32_t get(uint32_t producer) const { return counts_[producer]; }
  void set(uint32_t producer, uint32_t count) {
    if (counts_[producer] == 0) touched_.push_back(producer);
    counts_[producer] = count;
  }
  void clear() {
    for (uint32_t p : touched_) counts_[p] = 0;
    touched_.clear();
  }

 private:
  std::vector<uint32_t> counts_;
  std::vector<uint32_t> touched_;
};

// Clears a test's passed flag. An exchange, as every writer of the flag uses;
// cleanup reads it after the joins, which order it.
void fail(std::atomic<bool>& passed) { passed.exchange(false); }

}  // namespace

// ---------------------------------------------------------------------------
// UIDGenerator

UIDGenerator::UIDGenerator(int taskNum) : taskNum(taskNum) {
  // log2(1) + 1 = 1 bit at the least; a count below 1 is treated as 1.
  tidBits = static_cast<int>(std::log2(taskNum > 1 ? taskNum : 1) + 1);
  inc = 1u << tidBits;
}

uint32_t UIDGenerator::next(uint32_t prev, int tid) const {
  (void)tid;
  uint32_t v = prev + inc;  // wraps modulo 2^32
  if ((v | (inc - 1)) == 0xFFFFFFFFu) return 0;
  return v;
}

bool UIDGenerator::hasRoom(uint32_t val, uint32_t k) const {
  // next refuses the count whose bits are all ones, so the last usable count
  // is 2^(32 - tidBits) - 2.
  uint64_t lastUsable = (uint64_t{1} << (32 - tidBits)) - 2;
  return static_cast<uint64_t>(count(val)) + k <= lastUsable;
}

// ---------------------------------------------------------------------------
// InsertRemoveTest

void InsertRemoveTest::init(GlobalTestConfig* gtc) {
  q = dynamic_cast<RContainer*>(gtc->allocRideable());
  if (q == nullptr) errexit("InsertRemoveTest must be run on RContainer type object.");
  long n = prefillCount(gtc, "InsertRemoveTest");
  gtc->refuseMismatchedResultsFile();  // before the prefill, which may be long
  for (long i = 1; i <= n; i++) q->insert(static_cast<int32_t>(i), 0);
}

void InsertRemoveTest::cleanup(GlobalTestConfig* gtc) { (void)gtc; }

int InsertRemoveTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const timeval finish = gtc->finish;
  timeval now = timeOfDay();
  unsigned int r = ltc->seed;
  int ops = 0;
  while (before(now, finish)) {
    r = nextRand(r);
    ops++;
    if (r % 2 == 1) {
      q->remove(ltc->tid);
    } else {
      q->insert(ops, ltc->tid);
    }
    now = timeOfDay();
  }
  return ops;
}

// ---------------------------------------------------------------------------
// NearEmptyTest

void NearEmptyTest::init(GlobalTestConfig* gtc) {
  q = dynamic_cast<RContainer*>(gtc->allocRideable());
  if (q == nullptr) errexit("NearEmptyTest must be run on RContainer type object.");
}

void NearEmptyTest::cleanup(GlobalTestConfig* gtc) { (void)gtc; }

int NearEmptyTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const timeval finish = gtc->finish;
  timeval now = timeOfDay();
  int ops = 0;
  while (before(now, finish)) {
    if (ops % 200 == 0) {
      q->insert(ops, ltc->tid);
    } else {
      q->remove(ltc->tid);
    }
    ops++;
    now = timeOfDay();
  }
  return ops;
}

// ---------------------------------------------------------------------------
// FAITest

void FAITest::init(GlobalTestConfig* gtc) {
  (void)gtc;
  fai_cntr.store(0);  // before the launch creates any thread
}

void FAITest::cleanup(GlobalTestConfig* gtc) { (void)gtc; }

int FAITest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  (void)ltc;
  const timeval finish = gtc->finish;
  int ops = 0;
  while (true) {
    timeval now = timeOfDay();
    if (!before(now, finish)) return ops;
    // The measured operation: a locked add on one shared word.
    fai_cntr.fetch_add(1);
    ops++;
  }
}

// ---------------------------------------------------------------------------
// SequentialTest

int SequentialTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  if (ltc->tid == 0) return execute(gtc);
  say("Running sequential test.  Extra threads ignored.\n");
  return 0;
}

// ---------------------------------------------------------------------------
// MapUnmapTest

void MapUnmapTest::init(GlobalTestConfig* gtc) {
  q = dynamic_cast<RMap*>(gtc->allocRideable());
  if (q == nullptr) errexit("MapUnmapTest must be run on RMap type object.");
  // One extra identity names the prefill's keys: task_num, or with -t of 32
  // or more (task_num then equals the extra thread's tid) the one past every
  // thread's tid, so that no thread inserts or removes the prefill's keys.
  prefillId = std::max(gtc->task_num, gtc->actual_task_num + 1);
  delete ug;  // a second init replaces the first one's generator
  ug = new UIDGenerator(prefillId + 1);
  long n = prefillCount(gtc, "MapUnmapTest");
  gtc->refuseMismatchedResultsFile();  // before the prefill, which may be long
  uint32_t k = ug->initial(prefillId);
  for (long i = 0; i < n && k != 0; i++) {
    q->put(static_cast<int32_t>(k), static_cast<int32_t>(k), 0);
    k = ug->next(k, prefillId);
  }
}

void MapUnmapTest::cleanup(GlobalTestConfig* gtc) { (void)gtc; }

int MapUnmapTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const timeval finish = gtc->finish;
  timeval now = timeOfDay();
  const int tid = ltc->tid;
  uint32_t insKey = ug->initial(tid);
  uint32_t remKey = insKey;
  unsigned int r = ltc->seed;
  int ops = 0;
  while (before(now, finish)) {
    r = nextRand(r);
    if (r % 2 == 0) {
      q->put(static_cast<int32_t>(insKey), static_cast<int32_t>(insKey), tid);
      insKey = ug->next(insKey, tid);
      if (insKey == 0) {
        reportOverflow(tid);
        return ops;
      }
    } else {
      // A key is retried until it has been removed, so each thread removes
      // its own keys in insertion order.
      if (q->remove(static_cast<int32_t>(remKey), tid) > 0) remKey = ug->next(remKey, tid);
    }
    ops++;
    now = timeOfDay();
  }
  return ops;
}

// ---------------------------------------------------------------------------
// AllocatorChurnTest

void AllocatorChurnTest::init(GlobalTestConfig* gtc) {
  bp = dynamic_cast<RAllocator*>(gtc->allocRideable());
  if (bp == nullptr) errexit("AllocatorChurnTest must be run on RAllocator type object.");
  // task_num slots and one more for the extra thread when -t is 32 or more.
  int slots = gtc->task_num > gtc->actual_task_num ? gtc->task_num : gtc->actual_task_num + 1;
  leftovers.resize(slots, nullptr);
}

int AllocatorChurnTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const timeval finish = gtc->finish;
  timeval now = timeOfDay();
  const int tid = ltc->tid;
  auto* held = new std::list<void*>();
  unsigned int r = ltc->seed;
  int ops = 0;
  while (before(now, finish)) {
    r = nextRand(r);
    if (r % 2 == 1) {
      held->push_back(bp->allocBlock(tid));
    } else if (!held->empty()) {
      // Bit 16 of the draw picks the newest or the oldest block, so the
      // allocator sees both last-in-first-out and first-in-first-out reuse.
      // (The lowest bits of this generator have short periods.)
      void* block;
      if ((r >> 16) & 1u) {
        block = held->back();
        held->pop_back();
      } else {
        block = held->front();
        held->pop_front();
      }
      bp->freeBlock(block, tid);
    }
    ops++;
    now = timeOfDay();
  }
  leftovers.at(tid) = held;
  return ops;
}

void AllocatorChurnTest::cleanup(GlobalTestConfig* gtc) {
  if (!gtc->checkEnv("VERIFY")) return;
  std::set<void*> seen;
  bool failed = false;
  for (std::list<void*>* held : leftovers) {
    if (held == nullptr) continue;
    for (void* block : *held) {
      if (!seen.insert(block).second) {
        std::cout << "Verification failed, double allocation: " << block << std::endl;
        failed = true;
      }
    }
  }
  recordVerdict(gtc, !failed);
}

// ---------------------------------------------------------------------------
// QueueVerificationTest

void QueueVerificationTest::init(GlobalTestConfig* gtc) {
  Rideable* ptr = gtc->allocRideable();
  if (RQueue* queue = dynamic_cast<RQueue*>(ptr)) {
    q = queue;
  } else if (RPriorityQueue* pq = dynamic_cast<RPriorityQueue*>(ptr)) {
    q = pq;
  } else {
    std::cout << "QueueVerificationTest should be run on RQueue or RPriorityQueue type object."
              << std::endl;
    std::cout << "Trying anyway..." << std::endl;
    q = dynamic_cast<RContainer*>(ptr);
    if (q == nullptr) errexit("QueueVerificationTest must be run on RContainer type object.");
  }
  delete ug;  // a second init replaces the first one's generator
  ug = new UIDGenerator(gtc->task_num);
  passed.exchange(true);
}

int QueueVerificationTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const timeval finish = gtc->finish;
  timeval now = timeOfDay();
  const int tid = ltc->tid;
  LastSeen found(ug->inc);
  uint32_t v = ug->initial(tid);
  unsigned int r = ltc->seed;
  int ops = 0;
  while (before(now, finish)) {
    r = nextRand(r);
    if (r % 2 == 1) {
      uint32_t x = static_cast<uint32_t>(q->remove(tid));
      if (x == 0) continue;  // empty: no count, no new time reading
      uint32_t p = ug->id(x);
      uint32_t c = ug->count(x);
      if (found.get(p) >= c) {
        reportReordering(tid, found.get(p), p, c);
        fail(passed);
      }
      found.set(p, c);
    } else {
      q->insert(static_cast<int32_t>(v), tid);
      v = ug->next(v, tid);
      if (v == 0) {
        reportOverflow(tid);
        return ops;
      }
    }
    now = timeOfDay();
    ops++;
  }
  return ops;
}

// After the joins, which order every thread's exchange before this load.
void QueueVerificationTest::cleanup(GlobalTestConfig* gtc) { recordVerdict(gtc, passed.load()); }

// ---------------------------------------------------------------------------
// MapVerificationTest

void MapVerificationTest::init(GlobalTestConfig* gtc) {
  q = dynamic_cast<RMap*>(gtc->allocRideable());
  if (q == nullptr) errexit("MapVerificationTest must be run on RMap type object.");
  delete ug;  // a second init replaces the first one's generator
  ug = new UIDGenerator(gtc->task_num);
  passed.exchange(true);
}

int MapVerificationTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const timeval finish = gtc->finish;
  timeval now = timeOfDay();
  const int tid = ltc->tid;
  LastSeen found(ug->inc);
  uint32_t insKey = ug->initial(tid);
  uint32_t remKey = ug->initial((tid + 1) % gtc->task_num);
  unsigned int r = ltc->seed;
  int ops = 0;
  while (before(now, finish)) {
    r = nextRand(r);
    if (r % 2 == 1) {
      uint32_t x = static_cast<uint32_t>(q->remove(static_cast<int32_t>(remKey), tid));
      if (x == 0) continue;  // not stored yet: retried later
      if (x != remKey) {
        // Keys are stored as their own values; anything else is a broken map.
        std::ostringstream out;
        out << "Verification failed! Key " << remKey << " gave back " << x << ".\n";
        say(out.str());
        fail(passed);
      }
      uint32_t p = ug->id(x);
      uint32_t c = ug->count(x);
      if (found.get(p) >= c) {
        reportReordering(tid, found.get(p), p, c);
        fail(passed);
      }
      found.set(p, c);
      remKey = ug->next(remKey, tid);
    } else {
      q->put(static_cast<int32_t>(insKey), static_cast<int32_t>(insKey), tid);
      insKey = ug->next(insKey, tid);
      if (insKey == 0) {
        reportOverflow(tid);
        return ops;
      }
    }
    ops++;
    now = timeOfDay();
  }
  return ops;
}

void MapVerificationTest::cleanup(GlobalTestConfig* gtc) { recordVerdict(gtc, passed.load()); }

// ---------------------------------------------------------------------------
// StackVerificationTest

void StackVerificationTest::init(GlobalTestConfig* gtc) {
  q = dynamic_cast<RStack*>(gtc->allocRideable());
  if (q == nullptr) errexit("StackTest must be run on RStack type object.");
  if (gtc->verbose) std::cout << "Running PotatoTest on partial container." << std::endl;
  gtc->recorder->addThreadField("insOps", &Recorder::sumInts);
  gtc->recorder->addThreadField("insOps_stddev", &Recorder::stdDevInts);
  gtc->recorder->addThreadField("insOps_each", &Recorder::concat);
  gtc->recorder->addThreadField("remOps", &Recorder::sumInts);
  gtc->recorder->addThreadField("remOps_stddev", &Recorder::stdDevInts);
  gtc->recorder->addThreadField("remOps_each", &Recorder::concat);
  delete ug;  // a second init replaces the first one's generator
  ug = new UIDGenerator(gtc->task_num);
  // Every thread the launch runs takes part in every phase change.
  participants = gtc->actual_task_num + 1;
  if (barrierReady) pthread_barrier_destroy(&pthread_barrier);
  pthread_barrier_init(&pthread_barrier, nullptr, static_cast<unsigned>(participants));
  barrierReady = true;
  opsPerPhase = 5000;
  phaseCount.store(0);
  done.store(false);
  exhausted.store(false);
  passed.exchange(true);
}

StackVerificationTest::~StackVerificationTest() {
  if (barrierReady) pthread_barrier_destroy(&pthread_barrier);
  delete ug;
}

void StackVerificationTest::barrier() { pthread_barrier_wait(&pthread_barrier); }

int StackVerificationTest::execute(GlobalTestConfig* gtc, LocalTestConfig* ltc) {
  const timeval finish = gtc->finish;
  timeval now = timeOfDay();
  const int tid = ltc->tid;
  LastSeen found(ug->inc);
  uint32_t v = ug->initial(tid);
  int phase = 0;
  int j = opsPerPhase;
  bool empty = true;
  int ops = 0;
  while (true) {
    if ((phase % 2 == 0 && empty) || (phase % 2 == 1 && j >= opsPerPhase)) {
      found.clear();
      // The next phase inserts when this one drained. A thread that could not
      // push a whole phase of values asks everyone to stop here, instead of
      // leaving the others waiting at a barrier it never reaches.
      if (phase % 2 == 0 && !ug->hasRoom(v, static_cast<uint32_t>(opsPerPhase))) {
        reportOverflow(tid);
        exhausted.store(true);  // read by thread 0 after the next barrier
      }
      barrier();
      phaseCount.fetch_add(j);  // summed by thread 0 after the next barrier
      barrier();
      if (tid == 0) {
        int total = phaseCount.load();
        int expected = participants * opsPerPhase;
        if (phase != 0 && total != expected) {
          std::ostringstream out;
          out << "Verification failed! Phase " << phase << " did " << total
              << " operations, expected " << expected << ".\n";
          say(out.str());
          fail(passed);
        }
        std::ostringstream out;
        out << "On phase:" << phase << " did " << total << "\n";
        say(out.str());
        // Reset before the barrier below, so no thread adds the next phase's
        // count before it; every other thread only reads done after it.
        phaseCount.store(0);
        done.exchange((empty && !before(now, finish)) || exhausted.load());
      }
      barrier();  // done, set by thread 0, is the same for every thread from here
      phase++;
      if (done.load()) {
        std::ostringstream out;
        out << "phases=" << phase << "\n";
        say(out.str());
        return ops;
      }
      barrier();  // the next phase starts together on every thread
      j = 0;
    }
    if (phase % 2 == 1) {
      q->insert(static_cast<int32_t>(v), tid);
      v = ug->next(v, tid);
      empty = (v == 0);
      if (v == 0) {
        // Not reached: the room check above ends the run before a phase that
        // would exhaust the values.
        reportOverflow(tid);
        std::ostringstream out;
        out << "phases=" << phase << "\n";
        say(out.str());
        return ops;
      }
      ops++;
      j++;
      now = timeOfDay();
    } else {
      uint32_t x = static_cast<uint32_t>(q->remove(tid));
      if (x == 0) {
        empty = true;
        continue;
      }
      uint32_t p = ug->id(x);
      uint32_t c = ug->count(x);
      if (found.get(p) != 0 && c >= found.get(p)) {
        reportReordering(tid, found.get(p), p, c);
        fail(passed);
      }
      found.set(p, c);
      ops++;
      j++;
      now = timeOfDay();
      if (j > participants * opsPerPhase) {
        // More values than all threads pushed in the last phase: a container
        // that never runs empty would otherwise hold every thread here.
        std::ostringstream out;
        out << "Verification failed! Thread " << tid << " popped more values than were pushed"
            << " before phase " << phase << ".\n";
        say(out.str());
        fail(passed);
        empty = true;
      }
    }
  }
}

void StackVerificationTest::cleanup(GlobalTestConfig* gtc) {
  if (barrierReady) {
    pthread_barrier_destroy(&pthread_barrier);
    barrierReady = false;
  }
  recordVerdict(gtc, passed.load());
}

// ---------------------------------------------------------------------------
// SequentialUnitTest

void SequentialUnitTest::cleanup(GlobalTestConfig* gtc) {
  recordVerdict(gtc, passed);
  clean(gtc);
}
