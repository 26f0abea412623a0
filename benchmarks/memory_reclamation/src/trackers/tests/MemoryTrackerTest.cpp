// The dispatcher: scheme selection and refusals, slot renaming, live-node
// counts, and the "NIL" scheme (BaseTracker), which never frees.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "StaticTracker.hpp"
#include "TrackerTestSupport.hpp"

using namespace trk_test;

namespace {

// Row's name selects its number and its class, with the symmetric fence and,
// where the row has a fence choice, with the asymmetric one (which a
// ThreadSanitizer build replaces by the symmetric one).
template <class Row>
void expect_row_selects_its_scheme() {
  using orbel::fence::asymmetric_fence;
  using orbel::fence::symmetric_fence;
  SCOPED_TRACE(Row::info.name);
  EXPECT_EQ(Tracker::type_of(Row::info.name), Row::info.type);
  {
    auto mt = make_tracker(Row::info.name, 4, 150, 30);
    EXPECT_EQ(mt->type, Row::info.type);
    EXPECT_EQ(mt->protects_per_pointer(), Row::info.per_pointer);
    EXPECT_FALSE(mt->asymmetric_fence);
    EXPECT_EQ(mt->node_bytes(), sizeof(TestNode) + (Row::info.birth_word ? sizeof(uint64_t) : 0));
    ASSERT_NE(mt->tracker, nullptr);
    const BaseTracker<TestNode>& selected = *mt->tracker;
    EXPECT_EQ(typeid(selected), typeid(typename Row::template tracker<TestNode, symmetric_fence>));
  }
  if (!Row::info.fence_choice) return;
  auto mt = make_tracker(std::string(Row::info.name) + kAsymmetricSuffix, 4, 150, 30);
  const BaseTracker<TestNode>& selected = *mt->tracker;
  if (asymmetric_fence::kSeenBySanitizer) {
    EXPECT_TRUE(mt->asymmetric_fence);
    EXPECT_EQ(typeid(selected), typeid(typename Row::template tracker<TestNode, asymmetric_fence>));
  } else {
    EXPECT_EQ(typeid(selected), typeid(typename Row::template tracker<TestNode, symmetric_fence>));
  }
}

template <class... Rows>
void expect_rows_select_their_schemes(tracker_schemes::RowList<Rows...>*) {
  (expect_row_selects_its_scheme<Rows>(), ...);
}

TEST(MemoryTrackerSelection, EveryRowsNameSelectsItsScheme) {
  testing::internal::CaptureStderr();  // the notes of a ThreadSanitizer build
  expect_rows_select_their_schemes(static_cast<TrackerSchemeRows*>(nullptr));
  testing::internal::GetCapturedStderr();
}

// Splits one line of the listing at its commas.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// The machine-readable listing the scripts read: a header and one line per
// row, in the table's order, whose fields say what the row says, and whose
// name selects the scheme the number names.
TEST(MemoryTrackerSelection, ListingHasOneLinePerRow) {
  const std::string csv = tracker_schemes_csv();
  ASSERT_FALSE(csv.empty());
  ASSERT_EQ(csv.back(), '\n');
  std::vector<std::string> lines;
  std::string::size_type at = 0;
  while (at < csv.size()) {
    const auto end = csv.find('\n', at);
    lines.push_back(csv.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), kTrackerSchemes.size() + 1);
  EXPECT_EQ(lines[0],
            "name,number,per_pointer,fence_choice,stall,range_query,marked_chains,neutralised");
  for (std::size_t i = 0; i < kTrackerSchemes.size(); i++) {
    const TrackerSchemeInfo& s = kTrackerSchemes[i];
    SCOPED_TRACE(s.name);
    const std::vector<std::string> f = csv_fields(lines[i + 1]);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[0], s.name);
    EXPECT_EQ(Tracker::type_of(f[0]), static_cast<TrackerType>(std::stoi(f[1])));
    EXPECT_EQ(f[2], s.per_pointer ? "yes" : "no");
    EXPECT_EQ(f[3], s.fence_choice ? "yes" : "no");
    EXPECT_EQ(f[4], stall_hold_name(s.stall));
    EXPECT_EQ(f[5], range_query_walk_name(s.range_query));
    EXPECT_EQ(f[6], s.marked_chains ? "yes" : "no");
    EXPECT_EQ(f[7], s.neutralised ? "yes" : "no");
    // The tree searches per key exactly under the per-pointer schemes.
    EXPECT_EQ(s.range_query == RangeQueryWalk::searches, s.per_pointer);
  }
}

TEST(MemoryTrackerSelection, EnumeratorValuesAreFixed) {
  EXPECT_EQ(NIL, 0);
  EXPECT_EQ(Hazard, 1);
  EXPECT_EQ(RCU, 2);
  EXPECT_EQ(HE, 5);
  EXPECT_EQ(WFE, 7);
  EXPECT_EQ(Range_new, 8);
  EXPECT_EQ(HazardOpt, 21);
  EXPECT_EQ(RCUShared, 22);
  EXPECT_EQ(DEBRA, 30);
  EXPECT_EQ(Hyaline, 32);
  EXPECT_EQ(QSBR, 10);
  EXPECT_EQ(HyalineS, 33);
  EXPECT_EQ(sizeof(TrackerType), sizeof(int));
}

TEST(MemoryTrackerSelection, MissingKeySelectsRcuAndRecordsIt) {
  auto gtc = make_config(4, "");
  // Built directly from the config instead of through make_tracker, because the test reads the
  // config back afterwards: the constructor writes the fallback name into it. gtc is declared
  // first and therefore outlives mt.
  Tracker mt(gtc.get(), 150, 30, 3, true);
  EXPECT_EQ(mt.type, RCU);
  EXPECT_NE(dynamic_cast<RCUTracker<TestNode>*>(mt.tracker), nullptr);
  EXPECT_EQ(gtc->getEnv("tracker"), "RCU");
}

TEST(MemoryTrackerSelection, UnknownNamesAreRefused) {
  for (const char* name : {"rcu", "NIL ", " NIL", "Range", "hazard", "HazardOpt2", "1", "qsbr",
                           "QSBR2", "Interval", "HyalineOEL", "Hyalines"}) {
    SCOPED_TRACE(name);
    expect_refusal([&] { make_tracker(name, 4, 150, 30); }, "constructor - tracker type error.");
  }
}

// refusal holds the complete expected message, including the scheme's name and the offending
// value, so rewording a message means updating its rows in the table.
struct ValueCase {
  const char* name;
  int epochf;
  int emptyf;
  const char* refusal;  // null: accepted
};

// A scheme refuses a value it divides by or needs to be at least 1, and
// accepts values it does not use or that have a defined meaning.
const ValueCase kValues[] = {
    {"RCU", 0, 30, "tracker \"RCU\": \"epochf\" must be at least 1, got 0."},
    {"RCU", -5, 30, "tracker \"RCU\": \"epochf\" must be at least 1, got -5."},
    {"RCU", 150, 0, nullptr},  // passes every 30 retires
    {"RCU", 150, -2, nullptr},
    {"Range_new", 0, 30, "tracker \"Range_new\": \"epochf\" must be at least 1, got 0."},
    {"Range_new", 150, 0, nullptr},
    {"HE", 0, 30, "tracker \"HE\": \"epochf\" must be at least 1, got 0."},
    {"HE", 150, 0, "tracker \"HE\": \"emptyf\" must be at least 1, got 0."},
    {"Hazard", 150, 0, "tracker \"Hazard\": \"emptyf\" must be at least 1, got 0."},
    {"Hazard", 0, 30, nullptr},
    {"HazardOpt", 150, -1, "tracker \"HazardOpt\": \"emptyf\" must be at least 1, got -1."},
    {"DEBRA", 150, 0, "tracker \"DEBRA\": \"emptyf\" must be at least 1, got 0."},
    {"DEBRA", 0, 30, nullptr},
    {"Hyaline", 150, 0, "tracker \"Hyaline\": \"emptyf\" must be at least 1, got 0."},
    {"Hyaline", -1, 1, nullptr},
    {"NIL", 0, 0, nullptr},
};

TEST(MemoryTrackerSelection, PeriodValuesAreCheckedPerScheme) {
  for (const ValueCase& c : kValues) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.name) + " epochf=" + std::to_string(c.epochf) +
                 " emptyf=" + std::to_string(c.emptyf));
    if (c.refusal != nullptr) {
      expect_refusal([&] { make_tracker(c.name, 4, c.epochf, c.emptyf); }, c.refusal);
    } else {
      auto mt = make_tracker(c.name, 4, c.epochf, c.emptyf);
      EXPECT_NE(mt->tracker, nullptr);
    }
  }
}

// Tests both ends of the range: 0 and 17 lie just outside it and 16 is the largest accepted. The
// message carries the dispatcher's prefix and is the same for two different schemes.
TEST(MemoryTrackerSelection, SlotCountBeyondTheRenamingTableIsRefused) {
  expect_refusal([] { make_tracker("Hazard", 4, 150, 30, 17); },
                 "MemoryTracker: slotNum must be between 1 and 16, got 17.");
  expect_refusal([] { make_tracker("RCU", 4, 150, 30, 0); },
                 "MemoryTracker: slotNum must be between 1 and 16, got 0.");
  auto mt = make_tracker("HazardOpt", 4, 150, 30, 16);
  EXPECT_EQ(mt->type, HazardOpt);
}

TEST(MemoryTrackerSelection, HazardOptRefusesMoreThanSixteenSlots) {
  // Constructs the scheme directly: through the dispatcher, 17 slots would be refused with the
  // dispatcher's own message, and the scheme's limit would go untested.
  expect_refusal([] { HazardOptTracker<TestNode> t(nullptr, 4, 17, 30, true); },
                 "tracker \"HazardOpt\": a thread has at most 16 reservation slots, the data "
                 "structure asks for 17.");
}

// --- slot renaming --------------------------------------------------------

std::vector<int> table_of(Tracker& mt, int tid, int n) {
  // Entry s of the copied table is the physical slot that logical slot s currently names. n must
  // not exceed the length of the table.
  return std::vector<int>(mt.slot_renamers[tid].ui, mt.slot_renamers[tid].ui + n);
}

TEST(MemoryTrackerRenaming, TablesStartAsIdentityForEveryThreadIndex) {
  auto mt = make_tracker("NIL", 32, 150, 30, 5);
  for (int tid = 0; tid <= 32; tid++) {  // 32: the launch's extra thread with -t 32
    EXPECT_EQ(table_of(*mt, tid, 5), (std::vector<int>{0, 1, 2, 3, 4})) << tid;
    // Each table starts on a 64-byte boundary, so no two threads' tables begin in the same 64-byte
    // block.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mt->slot_renamers[tid].ui) % 64, 0u);
  }
}

TEST(MemoryTrackerRenaming, TransferSwapsNamesOnly) {
  auto mt = make_tracker("NIL", 4, 150, 30, 5);
  // Swapping a slot with itself must leave the table as it was.
  mt->transfer(2, 2, 1);
  EXPECT_EQ(table_of(*mt, 1, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  mt->transfer(0, 3, 1);
  EXPECT_EQ(table_of(*mt, 1, 5), (std::vector<int>{3, 1, 2, 0, 4}));
  mt->transfer(0, 3, 1);
  EXPECT_EQ(table_of(*mt, 1, 5), (std::vector<int>{0, 1, 2, 3, 4}));
  // Two transfers in a row rotate three names.
  mt->transfer(0, 1, 1);
  // The first swap gives {1, 0, 2}, and this one exchanges entries 1 and 2 to give {1, 2, 0}. The
  // order matters: the other way round the result would be {2, 0, 1}.
  mt->transfer(1, 2, 1);
  EXPECT_EQ(table_of(*mt, 1, 5), (std::vector<int>{1, 2, 0, 3, 4}));
  // Other threads' tables are untouched.
  EXPECT_EQ(table_of(*mt, 0, 5), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MemoryTrackerRenaming, ReadAndCopyReachTheSchemeWithPhysicalSlots) {
  auto mt = make_tracker("Hazard", 4, 150, 30, 3);
  auto& hz = scheme<HazardTracker<TestNode>>(*mt);
  // Reads a slot straight from the scheme's flat array, past the renaming. The factor 3 must equal
  // the slot count given to make_tracker; thread 2's slots are entries 6 to 8.
  auto phys = [&](int tid, int s) { return hz.slots[tid * 3 + s].ui.load(); };
  TestNode* a = make_node(*mt, 2, 1);
  TestNode* b = make_node(*mt, 2, 2);
  std::atomic<TestNode*> ca{a}, cb{b};

  mt->transfer(0, 2, 2);  // logical 0 is physical 2 and the other way round
  EXPECT_EQ(mt->read(ca, 0, 2, nullptr), a);
  EXPECT_EQ(phys(2, 2), a);
  EXPECT_EQ(phys(2, 0), nullptr);
  // The protection follows the name: logical 2 now names it.
  mt->transfer(0, 2, 2);
  // The second swap restores the identity table, so logical 2 is physical 2, which still holds a:
  // a transfer changes the table and leaves the published pointers where they are.
  EXPECT_EQ(phys(2, mt->slot_renamers[2].ui[2]), a);

  EXPECT_EQ(mt->read(cb, 1, 2, nullptr), b);  // physical 1
  mt->copy(2, 0, 2);                          // physical 2 -> physical 0
  EXPECT_EQ(phys(2, 0), a);
  EXPECT_EQ(phys(2, 1), b);
  EXPECT_EQ(phys(2, 2), a);
  // Drops the protections first, so that no slot still names a or b when they are freed. Neither
  // was retired, so they are reclaimed directly.
  mt->clear_all(2);
  mt->reclaim(a, 2);
  mt->reclaim(b, 2);
}

// --- live-node counts -----------------------------------------------------

TEST(MemoryTrackerCounts, FreesByAnotherThreadMakeItsEntryNegative) {
  // The counters are static and shared by all tests in the process, so a test that checks absolute
  // numbers has to reset them first.
  TestNode::reset_counts();
  auto mt = make_tracker("RCU", 4, 150, 30);
  TestNode* n[3];
  for (auto& p : n) p = make_node(*mt, 0, 7);
  EXPECT_EQ(mt->get_allocated(), 3);
  mt->reclaim(n[0], 1);
  mt->reclaim(n[1], 1);
  EXPECT_EQ(mt->get_allocated(), 1);
  EXPECT_EQ(mt->allocated_nodes[0].ui.load(), 3);
  // A free is charged to the thread that calls reclaim, not to the one that allocated. Single
  // entries may therefore go negative, and only the sum is meaningful: 3 - 2 = 1 live node.
  EXPECT_EQ(mt->allocated_nodes[1].ui.load(), -2);
  EXPECT_EQ(TestNode::destroyed.load(), 2);  // reclaim runs the destructor
  mt->reclaim(n[2], 0);
  EXPECT_EQ(mt->get_allocated(), 0);
}

// A null that was counted like a node would show up here as -1 allocated or 1 retired.
TEST(MemoryTrackerCounts, NullIsIgnoredByReclaimAndRetire) {
  auto mt = make_tracker("Hazard", 4, 150, 30);
  mt->reclaim(nullptr, 0);
  mt->retire(nullptr, 0);
  EXPECT_EQ(mt->get_allocated(), 0);
  EXPECT_EQ(mt->get_retired_cnt(0), 0u);
}

// With task_num 32 the valid indices run from 0 to 32, so the per-thread counts need 33 entries. A
// sum that stopped at index 31 would report 0 after the allocation.
TEST(MemoryTrackerCounts, ExtraThreadIndexIsCountedWhenTaskNumIsReached) {
  auto mt = make_tracker("RCU", 32, 150, 30);
  TestNode* p = make_node(*mt, 32, 1);  // tid 32 = actual_task_num with -t 32
  EXPECT_EQ(mt->get_allocated(), 1);
  mt->reclaim(p, 32);
  EXPECT_EQ(mt->get_allocated(), 0);
}

// --- "NIL" ----------------------------------------------------------------

TEST(NilTracker, RetireNeverFrees) {
  TestNode::reset_counts();
  // Both periods are 1, the shortest accepted by the schemes that check them, so any periodic
  // freeing would show up within the 500 rounds.
  auto mt = make_tracker("NIL", 4, 1, 1);
  std::vector<TestNode*> nodes;
  for (int i = 0; i < 500; i++) {
    mt->start_op(1);
    TestNode* p = make_node(*mt, 1, i);
    std::atomic<TestNode*> cell{p};
    EXPECT_EQ(mt->read(cell, 0, 1, nullptr), p);
    mt->retire(p, 1);
    nodes.push_back(p);
    mt->end_op(1);
    mt->clear_all(1);
    EXPECT_EQ(mt->get_retired_cnt(1), static_cast<uint64_t>(i + 1));
    // Retiring does not lower the live count: a node stays allocated until it is reclaimed, so
    // both counts grow together.
    EXPECT_EQ(mt->get_allocated(), i + 1);
  }
  EXPECT_EQ(TestNode::destroyed.load(), 0);
  for (TestNode* p : nodes) EXPECT_TRUE(p->alive());
  // The test hands the leaked nodes back itself, so the leak checker stays on.
  for (TestNode* p : nodes) mt->tracker->reclaim(p);
}

// --- the static front (StaticTracker.hpp) -----------------------------------

template <class Row>
using StaticOf = StaticTracker<TestNode, Row, orbel::fence::symmetric_fence>;

// A front whose row is not the scheme the configuration selects would call
// the wrong class by name: refused, naming the row.
TEST(StaticTracker, RefusesAConfigurationOfAnotherScheme) {
  struct Case {
    const char* configured;
    bool refused;
  };
  for (const Case& c : {Case{"RCU", true}, Case{"HazardOpt", true}, Case{"Hazard", false}}) {
    auto gtc = make_config(4, c.configured);
    testing::internal::CaptureStderr();
    bool refused = false;
    try {
      StaticOf<tracker_schemes::HazardRow> front(gtc.get(), 150, 30, 3, true);
    } catch (int) {
      refused = true;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, c.refused) << c.configured;
    if (c.refused) {
      EXPECT_NE(err.find("\"Hazard\""), std::string::npos) << err;
    }
  }
}

// Under a per-pointer scheme the front renames slots as the dispatcher does:
// the protection follows the logical name through transfers and copies.
TEST(StaticTracker, PerPointerSchemeGetsPhysicalSlots) {
  auto gtc = make_config(4, "Hazard");
  StaticOf<tracker_schemes::HazardRow> front(gtc.get(), 150, 30, 3, true);
  auto& hz = scheme<HazardTracker<TestNode>>(front.dispatcher());
  auto phys = [&](int s) { return hz.slots[2 * 3 + s].ui.load(); };
  TestNode* a = new (front.alloc(2)) TestNode(1, nullptr);
  TestNode* b = new (front.alloc(2)) TestNode(2, nullptr);
  std::atomic<TestNode*> ca{a}, cb{b};
  front.transfer(0, 2, 2);
  EXPECT_EQ(front.read(ca, 0, 2, nullptr), a);
  EXPECT_EQ(phys(2), a);
  EXPECT_EQ(phys(0), nullptr);
  EXPECT_EQ(front.read(cb, 1, 2, nullptr), b);
  front.copy(0, 2, 2);  // logical 0 (physical 2) -> logical 2 (physical 0)
  EXPECT_EQ(phys(0), a);
  EXPECT_EQ(phys(1), b);
  front.clear_all(2);
  front.reclaim(a, 2);
  front.reclaim(b, 2);
  EXPECT_EQ(front.get_allocated(), 0);
}

// Live nodes and retirements are counted through the front as through the
// dispatcher, under a scheme without slots too; a retired node is freed by
// the scheme's pass once no operation holds it.
TEST(StaticTracker, CountsAsTheDispatcherDoes) {
  TestNode::reset_counts();
  auto gtc = make_config(4, "RCU");
  StaticOf<tracker_schemes::RcuRow> front(gtc.get(), 1, 1, 3, true);
  EXPECT_FALSE(front.protects_per_pointer());
  for (int i = 0; i < 200; i++) {
    TestNode* p = new (front.alloc(1)) TestNode(i, nullptr);
    std::atomic<TestNode*> cell{p};
    front.start_op(1);
    EXPECT_EQ(front.read(cell, 0, 1, nullptr), p);
    front.transfer(0, 1, 1);
    front.retire(p, 1);
    front.end_op(1);
    front.clear_all(1);
  }
  front.reclaim(nullptr, 1);
  front.retire(nullptr, 1);
  EXPECT_GT(TestNode::destroyed.load(), 0) << "no retired node was ever freed";
  EXPECT_EQ(front.get_allocated(), 200 - TestNode::destroyed.load());
  EXPECT_EQ(static_cast<int64_t>(front.get_retired_cnt(1)), 200 - TestNode::destroyed.load());
}

}  // namespace
