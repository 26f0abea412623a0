// The rideable, factory, test and container interfaces, and the padded cells.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ConcurrentPrimitives.hpp"
#include "RContainer.hpp"
#include "TestConfig.hpp"

namespace {

class QueueAndStack : public RQueue, public RStack {
 public:
  int32_t dequeue(int) override { return 1; }
  void enqueue(int32_t, int) override {}
  int32_t pop(int) override { return 2; }
  void push(int32_t, int) override {}
  // Both interfaces implement the container operations; the combination
  // picks one.
  int32_t remove(int tid) override { return dequeue(tid); }
  void insert(int32_t val, int tid) override { enqueue(val, tid); }
};

// Holds a single value instead of a real stack, enough to see that a push and a pop arrived.
class OnlyStack : public RStack {
 public:
  int32_t pop(int) override { return last; }
  void push(int32_t v, int) override { last = v; }
  int32_t last = 0;
};

// Leaves the Reportable hooks alone; it can be instantiated because they have default bodies.
class ReportingQueue : public RQueue, public Reportable {
 public:
  int32_t dequeue(int) override { return 0; }
  void enqueue(int32_t, int) override {}
};

class OnlyStackFactory : public RContainerFactory {
 public:
  // The covariant return type lets callers with the concrete factory get an OnlyStack*, while a
  // call through RideableFactory yields a Rideable*.
  OnlyStack* build(GlobalTestConfig*) override { return new OnlyStack(); }
};

TEST(TamberInterfaces, CombinedContainerHasOneContainerSubobject) {
  QueueAndStack qs;
  // This conversion compiles only while Rideable is a single, shared base; with one copy per
  // interface it would be ambiguous.
  Rideable* r = &qs;
  RContainer* c = dynamic_cast<RContainer*>(r);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, static_cast<RContainer*>(static_cast<RQueue*>(&qs)));
  EXPECT_EQ(c, static_cast<RContainer*>(static_cast<RStack*>(&qs)));
  EXPECT_NE(dynamic_cast<RQueue*>(r), nullptr);
  EXPECT_NE(dynamic_cast<RStack*>(r), nullptr);
  // 1 comes from dequeue and 2 would come from pop, so this shows the queue side was picked.
  EXPECT_EQ(c->remove(0), 1);
}

TEST(TamberInterfaces, CastsToMissingInterfacesYieldNull) {
  OnlyStack s;
  Rideable* r = &s;
  EXPECT_EQ(dynamic_cast<RQueue*>(r), nullptr);
  EXPECT_EQ(dynamic_cast<Reportable*>(r), nullptr);
  EXPECT_EQ(dynamic_cast<RMap*>(r), nullptr);
  EXPECT_EQ(dynamic_cast<RAllocator*>(r), nullptr);
  ReportingQueue rq;
  // Going through Rideable* first forces a run-time cross-cast; from the concrete type the
  // conversion would be settled at compile time.
  EXPECT_NE(dynamic_cast<Reportable*>(static_cast<Rideable*>(&rq)), nullptr);
}

TEST(TamberInterfaces, StackContainerOperationsArePushAndPop) {
  OnlyStack s;
  RContainer* c = &s;
  c->insert(7, 0);
  EXPECT_EQ(s.last, 7);
  EXPECT_EQ(c->remove(0), 7);
}

TEST(TamberInterfaces, FactoryThroughTheRootYieldsAdjustedRideable) {
  RideableFactory* f = new OnlyStackFactory();
  // The call returns a pointer to the Rideable part, which may differ from the object's start, so
  // the way back to OnlyStack is a dynamic_cast.
  Rideable* r = f->build(nullptr);
  OnlyStack* s = dynamic_cast<OnlyStack*>(r);
  ASSERT_NE(s, nullptr);
  s->push(3, 0);
  EXPECT_EQ(dynamic_cast<RContainer*>(r)->remove(0), 3);
  delete r;
  delete f;
}

TEST(TamberInterfaces, TestBaseParInitDoesNothing) {
  // parInit is not overridden here, so the call below reaches the base version, with a null
  // configuration.
  struct Probe : ::Test {
    void init(GlobalTestConfig*) override {}
    void cleanup(GlobalTestConfig*) override {}
    int execute(GlobalTestConfig*, LocalTestConfig*) override { return 0; }
  } probe;
  LocalTestConfig ltc;
  probe.parInit(nullptr, &ltc);  // must be a harmless no-op
  EXPECT_EQ(ltc.tid, 0);
  EXPECT_EQ(ltc.cpu, 0u);
  EXPECT_EQ(ltc.cpuset, nullptr);
}

TEST(TamberPaddedCells, OccupyTwoCacheLines) {
  EXPECT_EQ(sizeof(padded<int>), 128u);
  EXPECT_EQ(sizeof(paddedAtomic<unsigned long>), 128u);
  EXPECT_EQ(alignof(padded<int>), 128u);
  padded<int> cells[4];
  // Array elements lie sizeof apart, so the size must be a multiple of the alignment for each cell
  // to start on its own 128-byte boundary.
  EXPECT_EQ(reinterpret_cast<char*>(&cells[1]) - reinterpret_cast<char*>(&cells[0]), 128);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&cells[0]) % 128, 0u);
}

TEST(TamberPaddedCells, ValueSemantics) {
  padded<int> a;
  EXPECT_EQ(static_cast<int>(a), 0);
  padded<int*> p;
  EXPECT_EQ(static_cast<int*>(p), nullptr);
  padded<int> b(5);
  a = 9;
  EXPECT_EQ(static_cast<int>(a), 9);
  EXPECT_EQ(static_cast<int>(b), 5);
  paddedAtomic<long> c;
  EXPECT_EQ(static_cast<long>(c), 0);
  c = 11;
  EXPECT_EQ(c.ui.load(), 11);
  paddedAtomic<long> d(-4);
  EXPECT_EQ(static_cast<long>(d), -4);
}

TEST(TamberPaddedCells, HeapArraysKeepTheirAlignment) {
  // 128 exceeds the usual alignment of operator new, so this relies on the aligned allocation of
  // C++17, as does the vector below.
  auto* cells = new paddedAtomic<int>[5];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cells) % 128, 0u);
  delete[] cells;
  std::vector<padded<long>> v(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 128, 0u);
}

TEST(TamberPaddedCells, ConcurrentOwnersDoNotInterfere) {
  constexpr int kThreads = 8;
  constexpr int kAdds = 10000;
  // Sized up front because atomics can be neither copied nor moved, which growing the vector would
  // require.
  std::vector<paddedAtomic<int>> cells(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value: the loop changes it while earlier threads still run, and each must
    // keep its own index.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kAdds; i++) cells[t].ui.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  // Read after the joins, so the final counts are visible here; each cell must hold its owner's
  // 10000 additions.
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(static_cast<int>(cells[t]), kAdds);
}

}  // namespace
