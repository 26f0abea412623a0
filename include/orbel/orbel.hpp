#pragma once
// The whole library: the pointer types, the four managers and their guards.
//
//   orbel::rc_ptr<T, M>         an owning pointer (one strong count)
//   orbel::atomic_rc_ptr<T, M>  a shared location, updated by any thread
//   orbel::snapshot_ptr<T, M>   a cheap, thread-local read of a location
//   orbel::weak_ptr<T, M>       a weak reference
//   orbel::marked_*_ptr<T, M>   the same over words with two mark bits
//
//   M: orbel::acquire_retire<T> (the default; no guard needed),
//      orbel::acquire_retire_ebr<T>, orbel::acquire_retire_ibr<T> (inside an
//      orbel::epoch_guard), orbel::acquire_retire_hyaline<T> (inside an
//      orbel::hyaline_guard); orbel::guard_of<M> names a manager's guard.
//
// docs/orbel.md is the guide.
#include "orbel/acquire_retire.hpp"
#include "orbel/acquire_retire_ebr.hpp"
#include "orbel/acquire_retire_hyaline.hpp"
#include "orbel/acquire_retire_ibr.hpp"
#include "orbel/marked_arc_ptr.hpp"
#include "orbel/weak_ptr.hpp"
