#pragma once

#include <atomic>
#include <thread>

// A lock of one byte, for state that a great many objects hold each and guard only for a few
// instructions at a time (a million timers' gates): a pthread mutex is 40 bytes of each, and
// a pool of mutexes shared by address would make objects of unrelated threads wait for each
// other. Whoever finds it taken spins on a plain read and yields, so a holder that was
// preempted is not starved. Never held across a wait, a call into other code or another lock.
namespace ondrel {

class TinyLock {
 public:
  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      while (taken_.load(std::memory_order_relaxed)) {
        std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_ = false;
};

}  // namespace ondrel
