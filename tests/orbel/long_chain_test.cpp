// A chain of a million nodes, each holding the last count of the next,
// dropped where no thread is inside a guard: over every manager, one flush
// frees it, iteratively (the rounds of a pass, or Hyaline's hand-overs, run
// in a loop; a recursive destruction would overflow the stack, above all
// under AddressSanitizer). Run with NUM_THREADS=3.
#include <gtest/gtest.h>

#include <string>

#include "chain_test_support.hpp"
#include "manager_configs.hpp"

namespace {

using namespace orbel_test::chain;

// Under the light fence each round of a pass runs a process-wide barrier of
// its own (a system call per link of the chain): a shorter chain keeps the
// case quick.
template <typename M>
constexpr bool uses_membarrier() {
  if constexpr (requires { typename M::fence_policy; })
    return orbel::fence::is_asymmetric_v<typename M::fence_policy>;
  else
    return false;
}

template <typename Config>
class LongChain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!orbel_test::config_usable<Config>(&why)) GTEST_SKIP() << why;
  }
};
TYPED_TEST_SUITE(LongChain, orbel_test::manager_configs);

TYPED_TEST(LongChain, MillionNodeChainIsFreedIteratively) {
  using owner = owner_of<TypeParam>;
  const long kLength = uses_membarrier<manager_of<TypeParam>>() ? 20000 : 1000000;
  const long before = node<TypeParam>::live.load();
  {
    owner head = owner::make_shared(0);
    for (long i = 1; i < kLength; ++i) {
      owner n = owner::make_shared(i);
      n->next.store_non_racy(std::move(head));
      head = std::move(n);
    }
    EXPECT_EQ(node<TypeParam>::live.load() - before, kLength);
  }
  // The drop of the head disposed it at once; its link went to the queue.
  TypeParam::template flush<node<TypeParam>>();
  EXPECT_EQ(node<TypeParam>::live.load(), before) << "the whole chain went in one flush";
  EXPECT_EQ(node<TypeParam>::canary_faults.load(), 0);
}

}  // namespace
