#include "BuildInfo.hpp"

// Defined for this file by reclaimbench.cmake at configure time.
#ifndef ORBEL_BUILD_COMPILER
#define ORBEL_BUILD_COMPILER "unknown"
#endif
#ifndef ORBEL_BUILD_TYPE
#define ORBEL_BUILD_TYPE "unknown"
#endif
#ifndef ORBEL_BUILD_FLAGS
#define ORBEL_BUILD_FLAGS "unknown"
#endif

const char* buildCompiler() { return ORBEL_BUILD_COMPILER; }
const char* buildType() { return ORBEL_BUILD_TYPE; }
const char* buildFlags() { return ORBEL_BUILD_FLAGS; }
