// Process-wide settings of the test executables of the tracker-based maps,
// built into them so that they hold however the tests are started.
//
// - LeakSanitizer is off: the maps are never destroyed (by design) and the
//   "NIL" scheme never frees a retired node, so every map would be reported
//   at exit. The project's ASAN_OPTIONS (the large quarantine) stay as given.
// - NUM_THREADS defaults to 64 (unless the environment sets it): the
//   "RCUShared" scheme's queue uses the orbel library, whose thread table is
//   sized from NUM_THREADS once, during static initialisation, and these tests
//   run up to 33 threads at once. The constructor priority makes this run
//   before every C++ static initialiser of the program.
#include <cstdlib>

#if defined(ORBEL_ASAN)
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }
#endif

__attribute__((constructor(101))) static void tracker_maps_default_num_threads() {
  setenv("NUM_THREADS", "64", /*overwrite=*/0);
}
