// Concurrent stress of the pointer types, typed over every manager
// configuration. 16 threads, more than the cores of most machines; the test
// process runs with NUM_THREADS=32 so the library's capacity fits.
#include "rc_stress.hpp"

#include <gtest/gtest.h>

#include <string>

#include "manager_configs.hpp"

namespace {

template <typename Config>
class OrbelStress : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!orbel_test::config_usable<Config>(&why)) GTEST_SKIP() << why;
  }
};
TYPED_TEST_SUITE(OrbelStress, orbel_test::manager_configs);

TYPED_TEST(OrbelStress, UnmarkedLocations) {
  orbel_test::run_stress_case<TypeParam, false>(8, 8, 750);
}

TYPED_TEST(OrbelStress, MarkedLocations) {
  orbel_test::run_stress_case<TypeParam, true>(8, 8, 750);
}

}  // namespace
