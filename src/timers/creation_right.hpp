#pragma once

// Whether this instance's firings may create events now. Alone an instance always may; in a
// group the right is the lease's (lease/activity.hpp), and it can be lost at any moment, so
// the firings ask at their admission and again just before each attempt goes on the wire.
namespace ondrel {

class CreationRight {
 public:
  virtual ~CreationRight() = default;

  // Safe from any thread and cheap: every firing and every attempt of a creation asks. Not
  // const, as asking may be what reveals that the process was stopped for a while.
  virtual bool creating() noexcept = 0;
};

}  // namespace ondrel
