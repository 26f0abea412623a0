// Ends what pointer_warnings_push.hpp began (no include guard).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
