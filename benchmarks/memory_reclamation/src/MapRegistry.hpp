#pragma once
// reclaimbench's maps ("rideables"): their registration under fixed -r
// indices, what a key of each costs, the notes printed after the listing,
// and how a run's map reaches its tracker.
//
// The registration order is the program's interface: -r selects by
// position, and -h lists the entries in this order. The maps are
// header-only; each family is compiled in a file of its own (registry/).
#include <string>

#include "CustomTests.hpp"
#include "TestConfig.hpp"

// Registers every map in its fixed order, and the checks of the maps'
// settings.
void registerRideables(GlobalTestConfig* g);

// What a prefilled key and a bucket of rideable -r cost (zero for an index
// outside the table).
MapFootprint footprintOf(int rideable);

// Printed after the listing of rideables and test modes.
std::string listingNotes();

// The dispatch the run's tracker-based map uses ("dynamic" or "static").
std::string dispatchOf(GlobalTestConfig* g);
