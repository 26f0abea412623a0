// Process settings shared by the tracker test executables.
//
// The orbel library under the shared queue of "RCUShared" sizes its thread
// table from NUM_THREADS once, during static initialisation, and ends the
// process when more threads use it. The test registration passes
// NUM_THREADS=40 through CTest; where that does not reach the process (a
// binary run by hand, or a sanitizer build whose environment list CTest
// receives only in part), this constructor gives the same default. It runs
// before every ordinary C++ static initialiser (priority 101), so the
// library reads it; a value already in the environment wins.
#include <cstdlib>

__attribute__((constructor(101))) static void trk_default_thread_capacity() {
  setenv("NUM_THREADS", "40", 0);
}
