// Helpers shared by the tests of the harness library.
#pragma once

#include <hwloc.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HarnessUtils.hpp"
#include "ParallelLaunch.hpp"
#include "TestConfig.hpp"
#include "e2e.hpp"

namespace tamber_test {

// A mutable argv for parseCommandLine; argv[0] is "harness".
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : storage_(std::move(args)) {
    storage_.insert(storage_.begin(), "harness");
    for (auto& s : storage_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> ptrs_;
};

// Owns a configuration for one test case and releases what the configuration
// itself leaves alone by design (its topology and the rideables it built).
class Config {
 public:
  Config() : gtc_(new GlobalTestConfig()) {}
  ~Config() {
    for (Rideable* r : gtc_->allocatedRideables) delete r;
    hwloc_topology_t topo = gtc_->topology;
    gtc_.reset();
    if (topo != nullptr) hwloc_topology_destroy(topo);
  }
  GlobalTestConfig* operator->() { return gtc_.get(); }
  GlobalTestConfig* get() { return gtc_.get(); }

 private:
  std::unique_ptr<GlobalTestConfig> gtc_;
};

// Parses args; returns the status a HarnessExit carried, the int errexit
// threw, or -1 when parsing returned normally.
inline int parse(GlobalTestConfig* gtc, std::vector<std::string> args) {
  Argv a(std::move(args));
  try {
    gtc->parseCommandLine(a.argc(), a.argv());
  } catch (const HarnessExit& e) {
    return e.status;
  }
  return -1;
}

// The processing units this process may run on (its CPU binding, as taskset
// sets it), at least 1. Tests that spin on the single-lock queue run no more
// threads than this, since a preempted lock holder stalls every spinning
// waiter for the rest of its time slice.
inline int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

inline hwloc_topology_t syntheticTopology(const char* description) {
  hwloc_topology_t topo;
  hwloc_topology_init(&topo);
  if (hwloc_topology_set_synthetic(topo, description) != 0) {
    hwloc_topology_destroy(topo);
    return nullptr;
  }
  hwloc_topology_load(topo);
  return topo;
}

inline timeval msFromNow(long ms) {
  timeval t;
  gettimeofday(&t, nullptr);
  long usec = t.tv_usec + ms * 1000;
  t.tv_sec += usec / 1000000;
  t.tv_usec = usec % 1000000;
  return t;
}

// Runs test->execute on threads with tids 0 .. threads-1 at once, without the
// launch (no pinning, no recording), until finish = now + ms. Seeds are
// chosen by the caller through seedOf. Returns each thread's count.
inline std::vector<int> runBodies(GlobalTestConfig* gtc, Test* test, int threads, long ms,
                                  std::function<unsigned(int)> seedOf = nullptr) {
  gtc->finish = msFromNow(ms);
  std::vector<LocalTestConfig> ltcs(threads);
  std::vector<int> ops(threads, 0);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; i++) {
    ltcs[i].tid = i;
    ltcs[i].seed = seedOf ? seedOf(i) : 12345u + 7919u * static_cast<unsigned>(i);
  }
  for (int i = 0; i < threads; i++) {
    workers.emplace_back([&, i] { ops[i] = test->execute(gtc, &ltcs[i]); });
  }
  for (auto& w : workers) w.join();
  return ops;
}

// Files and scratch directories: the project's shared end-to-end helpers.
using e2e::readFile;
using e2e::TempDir;
using e2e::writeFile;

}  // namespace tamber_test
