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
#include "TestConfig.hpp"
#include "TrackerSchemes.hpp"
#include "orbel/internal/asymmetric_fence.hpp"

namespace tracker_maps_test {

// The scheme of row Row of the table (TrackerSchemes.hpp) with the default
// padded bucket heads and the symmetric fence.
template <class Row>
struct Scheme {
  static constexpr const char* name = Row::info.name;
  static constexpr const TrackerSchemeInfo& info = Row::info;
  static constexpr BucketLayout layout = BucketLayout::padded;
  static constexpr bool asymmetric = false;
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

// Every row as a scheme, and the asymmetric variants of the rows with a
// fence choice.
// The row as a scheme unless it restarts readers (a map whose read phases
// are not restartable refuses it).
template <class Row>
using UnlessNeutralised =
    std::conditional_t<Row::info.neutralised, TypeList<>, TypeList<Scheme<Row>>>;

template <class Rows>
struct FromRows;
template <class... Rows>
struct FromRows<tracker_schemes::RowList<Rows...>> {
  using plain = TypeList<Scheme<Rows>...>;
  using asymmetric = Concat<TypeList<>, AsymmetricOf<Rows>...>;
  using unrestarted = Concat<TypeList<>, UnlessNeutralised<Rows>...>;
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

// Every scheme of the table.
using AllSchemes = AllSchemeList::gtest;

// The schemes of the tree, whose read phases are not restartable: every
// scheme but the neutralised ones (the tree's tests check the refusal).
using TreeSchemeList = FromRows<TrackerSchemeRows>::unrestarted;
using TreeSchemes = TreeSchemeList::gtest;
using TreeStressSchemes = Concat<TreeSchemeList, AsymmetricSchemeList>::gtest;

// The schemes of the stress tests: every scheme, and the asymmetric
// variants.
using StressSchemes = Concat<AllSchemeList, AsymmetricSchemeList>::gtest;

// The asymmetric variants run only the canary test of a stress suite,
// which catches a read of a freed node as it happens (and the
// AddressSanitizer build reports the access): the test command's time
// budget is small, and the other tests check the accounting that the fence
// policy does not change.
#define ASYMMETRIC_RUNS_ONLY_THE_CANARY_TEST()                                        \
  if (TypeParam::asymmetric) {                                                        \
    GTEST_SKIP() << "the asymmetric variants run the canary test of this suite only"; \
  }

// Every scheme with the default padded heads, and compact heads under one
// epoch scheme and one pointer scheme: the heads are reached the same way
// under every scheme, so the layout needs no run under each of them.
using HashMapSchemeList =
    Concat<AllSchemeList, TypeList<Compact<Scheme_RCU>, Compact<Scheme_Hazard>>>;
using HashMapSchemes = HashMapSchemeList::gtest;

// HashMapSchemes and the asymmetric variants, for the stress tests.
using HashMapStressSchemes = Concat<HashMapSchemeList, AsymmetricSchemeList>::gtest;

struct SchemeNames {
  template <class S>
  static std::string GetName(int) {
    return std::string(S::name) + (S::layout == BucketLayout::compact ? "Compact" : "") +
           (S::asymmetric ? "Asymmetric" : "");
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
// variant, as the dispatcher reads it.
template <class S>
std::unique_ptr<GlobalTestConfig> config_of(int threads) {
  auto gtc = scheme_config(S::name, threads);
  if (S::asymmetric) gtc->setEnv("fence", "asymmetric");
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

}  // namespace tracker_maps_test
