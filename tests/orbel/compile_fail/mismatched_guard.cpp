// Must not compile: a structure names an epoch manager with the Hyaline guard.
#include "orbel/internal/smr/acquire_retire_ebr.hpp"
#include "orbel/internal/smr/acquire_retire_hyaline.hpp"

struct node {};
using guard = orbel::guard_for<orbel::internal::acquire_retire_ebr<node>, orbel::hyaline_guard>;
guard g;
