#pragma once
// What the benchmark programs (reclaimbench and peerbench) share besides the
// harness: the table of workloads, whose positions are the -m indices, and
// the run itself (parse, refuse the placeholder rideable, check the prefill
// against the machine's memory, run, print the throughput).
#include <string>

#include "CustomTests.hpp"
#include "TestConfig.hpp"

// Registers the 28 test modes in their fixed order.
void registerBenchmarkTests(GlobalTestConfig* g);

// The whole program: builds the global configuration, registers the
// program's rideables and the shared test modes, parses the command line and
// runs the selected test. footprintOf gives the memory a prefilled key and a
// bucket of rideable -r cost; listingNotes, when given, is printed on
// standard error after the listing of rideables and test modes. Returns the
// process's exit status: 0, 1 for a fatal error, 2 for refused options.
// dispatchOf, when given, names how the run's map reaches its reclamation
// scheme: printed by -v ("Dispatch: ...") and recorded in the results
// file's "dispatch" column.
int runBenchmarkMain(int argc, char** argv, void (*registerRideables)(GlobalTestConfig*),
                     MapFootprint (*footprintOf)(int), const char* listingNotes = nullptr,
                     std::string (*dispatchOf)(GlobalTestConfig*) = nullptr);
