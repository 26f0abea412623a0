#pragma once
// The build a benchmark program came from, for the provenance lines it
// prints in verbose mode: the compiler, the build type and the compile flags
// that CMake gave every source of the build (its per-configuration flags and
// the project's own options).
const char* buildCompiler();
const char* buildType();
const char* buildFlags();
