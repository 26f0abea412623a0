// Included at the top of each pointer header, and undone by
// pointer_warnings_pop.hpp at its end (no include guard: it is meant to be
// included once per header).
//
// GCC 12 reports "pointer may be used after delete" on a pointer's later
// release of a word it already set to null (it cannot see through the calls in
// between); the warning is wrong for these classes.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
