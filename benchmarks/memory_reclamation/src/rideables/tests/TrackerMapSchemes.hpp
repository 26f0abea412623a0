// The reclamation schemes the tracker-based maps are tested under, as types
// for typed test suites, and the configuration of a map under one of them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "BucketHeads.hpp"
#include "MapTestSupport.hpp"
#include "MemoryTracker.hpp"
#include "StallTestSupport.hpp"
#include "StaticTracker.hpp"
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

namespace tracker_maps_test {

// The scheme of row Row of the table (TrackerSchemes.hpp) with the default
// padded bucket heads and the symmetric fence.
template <class Row>
struct Scheme {
  using row = Row;
  static constexpr const char* name = Row::info.name;
  static constexpr const TrackerSchemeInfo& info = Row::info;
  static constexpr BucketLayout layout = BucketLayout::padded;
  static constexpr bool asymmetric = false;
  // The maps reach the scheme through the dispatcher's virtual calls.
  static constexpr bool static_dispatch = false;
  template <class T>
  using tracker = MemoryTracker<T>;
};

// A scheme with the hash map's bucket heads side by side ("buckets" =
// "compact"); the trees have no bucket array and are tested under the plain
// schemes only.
template <class S>
struct Compact : S {
  static constexpr BucketLayout layout = BucketLayout::compact;
};

// A scheme with a fence policy built with the asymmetric fence ("fence" =
// "asymmetric"): a plain store per read and a membarrier per pass, whose
// early frees, if any, the stress tests are there to catch.
template <class S>
struct Asymmetric : S {
  static constexpr bool asymmetric = true;
};

// A scheme reached through the static front ("dispatch" = "static"): the
// map instantiated over the row's own class. Under ThreadSanitizer an
// asymmetric variant runs the symmetric policy, as the dispatcher does.
template <class S>
struct Static : S {
  static constexpr bool static_dispatch = true;
  using fence =
      std::conditional_t<S::asymmetric && orbel::fence::asymmetric_fence::kSeenBySanitizer,
                         orbel::fence::asymmetric_fence, orbel::fence::symmetric_fence>;
  template <class T>
  using tracker = StaticTracker<T, typename S::row, fence>;
};

// A list of types, built up here and handed to gtest as ::testing::Types
// (which cannot be empty) once complete.
template <class... Ts>
struct TypeList {
  using gtest = ::testing::Types<Ts...>;
};
template <class... A, class... B>
auto operator+(TypeList<A...>, TypeList<B...>) -> TypeList<A..., B...>;
template <class... Lists>
using Concat = decltype((Lists{} + ...));

// The row's asymmetric variant if it has a fence choice, else nothing.
template <class Row>
using AsymmetricOf =
    std::conditional_t<Row::info.fence_choice, TypeList<Asymmetric<Scheme<Row>>>, TypeList<>>;

// The row as a scheme if a reader may walk chains of marked nodes under it,
// else nothing.
template <class Row>
using MarkedChainsOf =
    std::conditional_t<Row::info.marked_chains, TypeList<Scheme<Row>>, TypeList<>>;

// The row as a scheme unless it restarts readers (a map whose read phases
// are not restartable refuses it), and the same through the static front.
template <class Row>
using UnlessNeutralised =
    std::conditional_t<Row::info.neutralised, TypeList<>, TypeList<Scheme<Row>>>;
template <class Row>
using StaticUnlessNeutralised =
    std::conditional_t<Row::info.neutralised, TypeList<>, TypeList<Static<Scheme<Row>>>>;

// Every row as a scheme, the asymmetric variants of the rows with a fence
// choice, the rows that keep marked chains safe, every row through the
// static front, and the rows that do not restart readers.
template <class Rows>
struct FromRows;
template <class... Rows>
struct FromRows<tracker_schemes::RowList<Rows...>> {
  using plain = TypeList<Scheme<Rows>...>;
  using asymmetric = Concat<TypeList<>, AsymmetricOf<Rows>...>;
  using marked_chains = Concat<TypeList<>, MarkedChainsOf<Rows>...>;
  using static_front = TypeList<Static<Scheme<Rows>>...>;
  using unrestarted = Concat<TypeList<>, UnlessNeutralised<Rows>...>;
  using static_unrestarted = Concat<TypeList<>, StaticUnlessNeutralised<Rows>...>;
};

// Single schemes, for the tests that stage an interleaving under a named
// scheme.
using Scheme_NIL = Scheme<tracker_schemes::NilRow>;
using Scheme_RCU = Scheme<tracker_schemes::RcuRow>;
using Scheme_Hazard = Scheme<tracker_schemes::HazardRow>;
using Scheme_HazardOpt = Scheme<tracker_schemes::HazardOptRow>;
using Scheme_HE = Scheme<tracker_schemes::HeRow>;

using AllSchemeList = FromRows<TrackerSchemeRows>::plain;
// The asymmetric variant of every scheme with a fence choice.
using AsymmetricSchemeList = FromRows<TrackerSchemeRows>::asymmetric;
// The rows the typed suites run through the static front: the sample that
// every build's front has (StaticTracker.hpp). Instantiating every row here
// would double the sanitizer builds' compile time for no new path; the
// release build's end-to-end tests run the front under further rows.
using StaticSampleRows = StaticFrontSampleRows;
using StaticSchemeList = FromRows<StaticSampleRows>::static_front;

// Every scheme of the table, through the dispatcher.
using AllSchemes = AllSchemeList::gtest;

// The schemes a map that walks chains of marked nodes (HarrisList) runs
// under: the rows whose marked_chains fact is true. None of them has a fence
// choice, so there are no asymmetric variants to add.
using MarkedChainSchemeList = FromRows<TrackerSchemeRows>::marked_chains;
using MarkedChainSchemes = MarkedChainSchemeList::gtest;

// The schemes of a map whose read phases are not restartable: every scheme
// but the neutralised ones (which such a map refuses; the tree's tests check
// the refusal), and with the asymmetric variants for the stress tests.
using UnrestartedSchemeList = FromRows<TrackerSchemeRows>::unrestarted;
using UnrestartedSchemes = UnrestartedSchemeList::gtest;
using UnrestartedStressSchemes = Concat<UnrestartedSchemeList, AsymmetricSchemeList>::gtest;

// The schemes of the stress tests: every scheme, and the asymmetric
// variants.
using StressSchemes = Concat<AllSchemeList, AsymmetricSchemeList>::gtest;

// For the maps that have the static front (the hash map, the list and the
// tree): every scheme through the dispatcher and the sample through the
// static front, and for their stress tests the asymmetric variants too.
using BothFrontsSchemeList = Concat<AllSchemeList, StaticSchemeList>;
using BothFrontsSchemes = BothFrontsSchemeList::gtest;
using BothFrontsStressSchemes = Concat<BothFrontsSchemeList, AsymmetricSchemeList>::gtest;

// The tree: both fronts, without the schemes that restart readers.
using TreeSchemeList =
    Concat<UnrestartedSchemeList, FromRows<StaticSampleRows>::static_unrestarted>;
using TreeSchemes = TreeSchemeList::gtest;
using TreeStressSchemes = Concat<TreeSchemeList, AsymmetricSchemeList>::gtest;

// The asymmetric variants run only the canary test of a stress suite,
// which catches a read of a freed node as it happens (and the
// AddressSanitizer build reports the access): the test command's time
// budget is small, and the other tests check the accounting that the fence
// policy does not change.
#define ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST()                                        \
  if (TypeParam::asymmetric) {                                                        \
    GTEST_SKIP() << "the asymmetric variants run the canary test of this suite only"; \
  }

// Every scheme with the default padded heads (under both fronts), and
// compact heads under one epoch scheme and one pointer scheme: the heads are
// reached the same way under every scheme, so the layout needs no run under
// each of them.
using HashMapSchemeList =
    Concat<BothFrontsSchemeList, TypeList<Compact<Scheme_RCU>, Compact<Scheme_Hazard>>>;
using HashMapSchemes = HashMapSchemeList::gtest;

// HashMapSchemes and the asymmetric variants, for the stress tests.
using HashMapStressSchemes = Concat<HashMapSchemeList, AsymmetricSchemeList>::gtest;

struct SchemeNames {
  template <class S>
  static std::string GetName(int) {
    return std::string(S::name) + (S::layout == BucketLayout::compact ? "Compact" : "") +
           (S::asymmetric ? "Asymmetric" : "") + (S::static_dispatch ? "Static" : "");
  }
};

// A configuration for a map under scheme `scheme` with `threads` counted
// workers, and low periods so that retired nodes are freed (and late reads
// caught) often.
inline std::unique_ptr<GlobalTestConfig> scheme_config(const std::string& scheme, int threads,
                                                       int epochf = 1, int emptyf = 1) {
  return map_test::make_config(threads, {{"tracker", scheme},
                                         {"epochf", std::to_string(epochf)},
                                         {"emptyf", std::to_string(emptyf)}});
}

// scheme_config for scheme type S, with "fence" set for an asymmetric
// variant, as the dispatcher reads it, and "dispatch" for the static front,
// as the factories read it.
template <class S>
std::unique_ptr<GlobalTestConfig> config_of(int threads) {
  auto gtc = scheme_config(S::name, threads);
  if (S::asymmetric) gtc->setEnv("fence", "asymmetric");
  if (S::static_dispatch) gtc->setEnv("dispatch", "static");
  return gtc;
}

// Whether this build can run scheme type S: the asymmetric variants are
// replaced by the symmetric ones under ThreadSanitizer, and a run of them
// there would repeat the symmetric one.
template <class S>
constexpr bool runs_in_this_build() {
  return !S::asymmetric || orbel::fence::asymmetric_fence::kSeenBySanitizer;
}

// config_of, with "buckets" set to its bucket layout, as the benchmark's
// factories read it.
template <class S>
std::unique_ptr<GlobalTestConfig> layout_config(int threads) {
  auto gtc = config_of<S>(threads);
  if (S::layout == BucketLayout::compact) gtc->setEnv("buckets", "compact");
  return gtc;
}

// Builds a map with make(gtc), keeping the constructor's "emptyf:" line out
// of the test output. A scheme that this build refuses to create ("not
// available in this build") yields null, and the caller skips; any other
// refusal fails the test.
template <class M, class F>
M* build_quietly(F make, GlobalTestConfig* gtc) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  M* m = nullptr;
  bool refused = false;
  try {
    m = make(gtc);
  } catch (int) {
    refused = true;
  }
  ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  if (refused) {
    EXPECT_NE(err.find("not available in this build"), std::string::npos)
        << "the map was refused: " << err;
  }
  return m;
}

// The stalled-on-a-removed-node scenario of the tracker-based maps: m holds
// key 1 only; a reader stalls on it while it is removed and `churn` pairs of
// inserts and removes run. The reader must find the key with its value, and
// what stays allocated must be what the row of scheme S says of a stalled
// reader (StallHold).
template <class S, class Map>
void check_stall_on_removed_node(Map* m, int churn) {
  ASSERT_TRUE(m->insert(1, map_test::value_for(1), 1));
  auto o = stall_test::run_stalled_lookup<int>(*m, 1, churn, 0, 1);
  EXPECT_TRUE(o.held_once);
  if (S::info.neutralised) {
    // The reader stalls in its read phase: the first round of the churn
    // restarts it (it does not hold again), and it finds the key gone.
    EXPECT_FALSE(o.got.has_value()) << "the stalled reader was not restarted";
  } else {
    // The reader validated key 1's node (the leaf, in the tree) before the
    // removal, so its lookup reports the key, and reads the value from the
    // node after resuming.
    ASSERT_TRUE(o.got.has_value()) << "the lookup linearised before the removal lost its key";
    EXPECT_TRUE(map_test::value_matches(1, *o.got)) << "the node was freed under the reader";
  }
  EXPECT_FALSE(m->get(1, 1).has_value());
  const int64_t grown = o.during - o.before;
  const int64_t left = o.after - o.before;
  std::printf("[ %s ] allocated before %lld, stalled +%lld, after +%lld\n", S::name,
              static_cast<long long>(o.before), static_cast<long long>(grown),
              static_cast<long long>(left));
  switch (S::info.stall) {
    case StallHold::none_freed:
      EXPECT_GE(grown, churn);
      EXPECT_GE(o.after, o.during);
      break;
    case StallHold::grows:
      // Every node retired after the reader's operation began is held:
      // each pair retired at least one node.
      EXPECT_GE(grown, churn) << "nodes retired during the stall were freed";
      EXPECT_LE(left, churn / 2) << "the held nodes were not let go after the reader left";
      break;
    case StallHold::bounded:
    case StallHold::reservation:
      // The node the reader stalls on was born before its reservation;
      // the churn's nodes were born after it.
      EXPECT_LE(grown, churn / 2) << "the stalled reader held back an unbounded number";
      EXPECT_LE(left, churn / 2);
      break;
  }
}

}  // namespace tracker_maps_test
