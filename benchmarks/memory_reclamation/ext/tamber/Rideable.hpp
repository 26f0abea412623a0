// Roots of the objects a harness run measures.
//
// A rideable is the object under test. The harness never calls anything on a
// Rideable itself: tests discover what a rideable can do by dynamic_cast to
// the container interfaces (RContainer.hpp) or to the benchmark's map
// interfaces, so every rideable is polymorphic.
#pragma once

class GlobalTestConfig;

class Rideable {
 public:
  virtual ~Rideable() {}
};

// Makes rideables. The harness always calls build through a RideableFactory*;
// derived factories narrow the result type covariantly.
class RideableFactory {
 public:
  virtual Rideable* build(GlobalTestConfig* gtc) = 0;
  // The most threads that may use this factory's rideables at once, or 0
  // when any number may. A run launching more is refused before anything is
  // built.
  virtual long long threadCapacity() const { return 0; }
  virtual ~RideableFactory() {}
};

// Optional mix-in of a rideable that prints statistics around a run. The
// launch calls introduce() after the test's init and conclude() before its
// cleanup, only when the environment key "report" is "1".
class Reportable {
 public:
  virtual void introduce() {}
  virtual void conclude() {}
  virtual ~Reportable() {}
};
