// peerbench: the production libraries' maps (libcds, liburcu) under the same
// harness and the same workloads as reclaimbench.
//
// The rideable table holds the peer maps (PeerRideables.hpp); the test table
// is reclaimbench's, with the same 28 modes under the same -m indices and
// names, so that a run of either program with the same -m, -t, -i and -d
// settings measures the same workload, and the CSV rows of both programs
// share their columns.
#include "BenchmarkMain.hpp"
#include "PeerRideables.hpp"
#include "TestConfig.hpp"

GlobalTestConfig* gtc = nullptr;

int main(int argc, char** argv) {
  // Fatal errors end with status 1, refused options with 2, -h with 0.
  return runBenchmarkMain(argc, argv, peers::registerPeerRideables, peers::peerFootprintOf);
}
